// The client's side of the proxy-list messages: requests built from the host's
// parameters and stamped with the system tick count, and decoded replies
// written to the process log.
#ifndef VELMORA_CLIENT_PROXY_LIST_CLIENT_H_
#define VELMORA_CLIENT_PROXY_LIST_CLIENT_H_

#include <string>
#include <vector>

#include "netmod/proxy_list.h"
#include "velmora/velmora.h"

namespace tafNetMod {

// --- request builders ---
// Each fills the request (send time = common::tick_count()) and frames it.
// Build* return false when the frame is not the whole request: a text longer
// than 65535 bytes went out empty (the frame then holds the request as the
// wire rules make it). Callers must not send such a frame as if it were whole.

PPresenterGetProxyListReq MakePresenterProxyListReq(const VpListParams& params);
[[nodiscard]] bool BuildPresenterProxyListReq(const VpListParams& params, std::string& frame);

PAudienceGetProxyListReq MakeAudienceProxyListReq(const VpListParams& params,
                                                  const std::vector<std::string>& streamNames);
[[nodiscard]] bool BuildAudienceProxyListReq(const VpListParams& params,
                                             const std::vector<std::string>& streamNames,
                                             std::string& frame);

PCDNGetProxyListReq MakeCdnProxyListReq(const std::string& streamName, uint32_t rate, uint64_t uid);
[[nodiscard]] bool BuildCdnProxyListReq(const std::string& streamName, uint32_t rate, uint64_t uid,
                                        std::string& frame);

// --- reply logging ---

// Writes the reply's ProxyListRspLogLines to the client's log at level 1, the
// gateway's texts in them escaped.
void LogProxyListRsp(const PPresenterGetProxyListRsp& rsp);
void LogProxyListRsp(const PAudienceGetProxyListRsp& rsp);

}  // namespace tafNetMod

#endif  // VELMORA_CLIENT_PROXY_LIST_CLIENT_H_
