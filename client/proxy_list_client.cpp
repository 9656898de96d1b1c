/*
 * Builds the presenter, audience and CDN proxy-list requests from the caller's parameters and
 * frames them with PackMessage. Each request is stamped with common::tick_count() as its send
 * time. Each Build* function wraps its Make* function and turns PackMessage's write error into its
 * result. Decoded replies are turned into text lines and written, escaped, to the info log.
 */
#include "client/proxy_list_client.h"

#include "common/log_text.h"
#include "common/logger.h"
#include "common/sys.h"

namespace tafNetMod {

PPresenterGetProxyListReq MakePresenterProxyListReq(const VpListParams& params) {
    PPresenterGetProxyListReq req;
    req.uid = params.myUid;
    req.requestFlag = 1;
    // useCase 0 or 4 adds the bitrate entry, and any useCase but 4 adds the live entry. So 0 sends
    // both, 4 only the bitrate one, and any other value only the live one. With codeRate 2000 the
    // bitrate code is 420.
    if (params.useCase == 0 || params.useCase == 4) {
        PresenterLiveParam rate;
        rate.kind = 0;
        rate.code = BitrateCode(params.codeRate);
        rate.sid = params.sid;
        req.liveParams.push_back(rate);
    }
    if (params.useCase != 4) {
        PresenterLiveParam live;
        live.kind = params.useCase == 1 ? 41 : 32;
        live.code = params.liveFlag ? 55 : 1;
        live.sid = params.sid;
        req.liveParams.push_back(live);
    }
    // Only appId's low byte fits here: appId 0x1234 gives 0x34, while clientAppId keeps the whole
    // value.
    req.appIdByte = static_cast<uint8_t>(params.appId);
    req.clientAppId = params.appId;
    req.clientType = params.presenterClientType;
    req.zeroWord = 0;
    req.sendTime = common::tick_count();
    req.fixedId = kProxyListFixedId;
    req.imsi = params.imsi;
    req.tailByte = 0;
    req.text1 = params.presenterText1;
    req.text2 = params.presenterText2;
    return req;
}

bool BuildPresenterProxyListReq(const VpListParams& params, std::string& frame) {
    bool write_error = false;
    // frame is assigned even when write_error is set, so the caller gets a frame either way and
    // must check the result.
    frame = PackMessage(MakePresenterProxyListReq(params), kUriPresenterProxyListReq, &write_error);
    return !write_error;
}

PAudienceGetProxyListReq MakeAudienceProxyListReq(const VpListParams& params,
                                                  const std::vector<std::string>& streamNames) {
    PAudienceGetProxyListReq req;
    req.uid = params.myUid;
    req.requestFlag = 1;
    FuzzyQueryKey key;
    key.sid = params.sid;
    key.param.flag = !params.is265;
    key.param.code1 = BitrateCode(params.codeRate);
    key.param.code2 = AltRateCode(params.codeRate);
    key.param.extra = 0;
    // Each kept name and its key are pushed together, so streamNames and fuzzyKeys stay the same
    // length, and empty names are skipped. Names {"a", "", "bc"} send two names with two keys.
    for (const std::string& name : streamNames) {
        if (name.empty()) continue;
        req.streamNames.push_back(name);
        req.fuzzyKeys.push_back(key);
    }
    // With no name left, one key still goes out, so the request never carries an empty key list.
    if (req.fuzzyKeys.empty()) req.fuzzyKeys.push_back(key);
    req.appIdByte = static_cast<uint8_t>(params.appId);
    req.clientAppId = params.appId;
    req.clientType = ClientTypeOf(params.appId);
    req.zeroWord = 0;
    req.sendTime = common::tick_count();
    req.fixedId = kProxyListFixedId;
    req.imsi = params.imsi;
    // Only useCase's low byte is sent: 0x1FF gives 0xFF.
    req.tailByte = static_cast<uint8_t>(params.useCase);
    return req;
}

bool BuildAudienceProxyListReq(const VpListParams& params,
                               const std::vector<std::string>& streamNames, std::string& frame) {
    bool write_error = false;
    frame = PackMessage(MakeAudienceProxyListReq(params, streamNames), kUriAudienceProxyListReq,
                        &write_error);
    return !write_error;
}

PCDNGetProxyListReq MakeCdnProxyListReq(const std::string& streamName, uint32_t rate,
                                        uint64_t uid) {
    PCDNGetProxyListReq req;
    req.uid = uid;
    req.requestFlag = 1;
    CdnGroupID group;
    group.name = streamName;
    group.code = CdnBitrateCode(rate);
    group.kind = 0;
    req.cdnGroups.push_back(std::move(group));
    // The CDN request uses constant header values rather than the host's parameters; only uid,
    // stream name and rate vary.
    req.appIdByte = 99;
    req.clientAppId = 0;
    req.clientType = 0;
    req.zeroWord = 0;
    req.sendTime = common::tick_count();
    req.fixedId = 0;
    req.imsi = 0;
    return req;
}

bool BuildCdnProxyListReq(const std::string& streamName, uint32_t rate, uint64_t uid,
                          std::string& frame) {
    bool write_error = false;
    frame =
        PackMessage(MakeCdnProxyListReq(streamName, rate, uid), kUriCdnProxyListReq, &write_error);
    return !write_error;
}

namespace {

void WriteLines(const std::vector<std::string>& lines) {
    // The lines hold the gateway's texts (stream names, group ids).
    for (const std::string& line : lines)
        common::log_line(common::kLogInfo) << common::escaped(line);
}

}  // namespace

void LogProxyListRsp(const PPresenterGetProxyListRsp& rsp) {
    // Checking the level first avoids building the lines when info logging is off.
    if (common::log_wanted(common::kLogInfo)) WriteLines(ProxyListRspLogLines(rsp));
}
void LogProxyListRsp(const PAudienceGetProxyListRsp& rsp) {
    if (common::log_wanted(common::kLogInfo)) WriteLines(ProxyListRspLogLines(rsp));
}

}  // namespace tafNetMod
