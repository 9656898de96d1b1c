// The proxy-list messages (the inner messages of the video-gateway
// structures) as JSON objects, one member per field in wire order. Addresses
// are dotted quads; a stream group id carries its six numbers and its text
// form; maps keyed by a record become arrays of key/value objects.
#ifndef VELMORA_TOOLS_JSON_PROXY_LIST_JSON_H_
#define VELMORA_TOOLS_JSON_PROXY_LIST_JSON_H_

#include "json_text.h"
#include "netmod/proxy_list.h"

namespace velmora {

Json toJson(const tafNetMod::StreamGroupID& v);
Json toJson(const tafNetMod::SlaveProxyInfo& v);
Json toJson(const tafNetMod::StreamAllocateInfo& v);
Json toJson(const tafNetMod::CurrentProxyInfo& v);
Json toJson(const tafNetMod::PresenterLiveParam& v);
Json toJson(const tafNetMod::FuzzyQueryParam& v);
Json toJson(const tafNetMod::FuzzyQueryKey& v);
Json toJson(const tafNetMod::CdnGroupID& v);
Json toJson(const tafNetMod::CurrentCdnProxyInfo& v);
Json toJson(const tafNetMod::PPresenterGetProxyListReq& v);
Json toJson(const tafNetMod::PAudienceGetProxyListReq& v);
Json toJson(const tafNetMod::PCDNGetProxyListReq& v);
Json toJson(const tafNetMod::PPresenterGetProxyListRsp& v);
Json toJson(const tafNetMod::PAudienceGetProxyListRsp& v);

}  // namespace velmora

#endif  // VELMORA_TOOLS_JSON_PROXY_LIST_JSON_H_
