#include "proxy_list_json.h"

#include <string>

namespace velmora {
namespace {

template <class T>
Json objects(const std::vector<T>& values) {
    return jsonArray(values, [](const T& v) { return toJson(v); });
}

template <class T>
Json numbers(const std::vector<T>& values) {
    return jsonArray(values, [](T v) { return Json(v); });
}

// A map keyed by a record: [{"key": ..., "proxies": [...]}, ...] in key order.
template <class Map>
Json proxiesByKey(const Map& m) {
    Json a = Json::array();
    for (const auto& [key, proxies] : m) {
        a.push(Json::object().set("key", toJson(key)).set("proxies", objects(proxies)));
    }
    return a;
}

}  // namespace

Json toJson(const tafNetMod::StreamGroupID& v) {
    return Json::object()
        .set("byte1", v.byte1)
        .set("byte2", v.byte2)
        .set("short1", v.short1)
        .set("id64", v.id64)
        .set("word1", v.word1)
        .set("short2", v.short2)
        .set("text", v.Text());
}

Json toJson(const tafNetMod::SlaveProxyInfo& v) {
    Json addresses = Json::object();
    for (const auto& [kind, ip] : v.addrMap)
        addresses.set(std::to_string(kind), tafNetMod::DottedQuad(ip));
    return Json::object()
        .set("ip", tafNetMod::DottedQuad(v.ip))
        .set("portsA", numbers(v.portsA))
        .set("portsB", numbers(v.portsB))
        .set("addrMap", std::move(addresses));
}

Json toJson(const tafNetMod::StreamAllocateInfo& v) {
    return Json::object()
        .set("streamGroupId", toJson(v.streamGroupId))
        .set("videoProxyInfos", objects(v.videoProxyInfos))
        .set("extra", v.extra);
}

Json toJson(const tafNetMod::CurrentProxyInfo& v) {
    return Json::object().set("proxies", proxiesByKey(v.proxies));
}

Json toJson(const tafNetMod::PresenterLiveParam& v) {
    return Json::object().set("kind", v.kind).set("code", v.code).set("sid", v.sid);
}

Json toJson(const tafNetMod::FuzzyQueryParam& v) {
    return Json::object()
        .set("flag", v.flag)
        .set("code1", v.code1)
        .set("code2", v.code2)
        .set("extra", v.extra);
}

Json toJson(const tafNetMod::FuzzyQueryKey& v) {
    return Json::object().set("sid", v.sid).set("param", toJson(v.param));
}

Json toJson(const tafNetMod::CdnGroupID& v) {
    return Json::object().set("name", v.name).set("code", v.code).set("kind", v.kind);
}

Json toJson(const tafNetMod::CurrentCdnProxyInfo& v) {
    return Json::object().set("proxies", proxiesByKey(v.proxies));
}

Json toJson(const tafNetMod::PPresenterGetProxyListReq& v) {
    return Json::object()
        .set("uid", v.uid)
        .set("requestFlag", v.requestFlag)
        .set("liveParams", objects(v.liveParams))
        .set("currentProxyInfo", toJson(v.currentProxyInfo))
        .set("appIdByte", v.appIdByte)
        .set("clientAppId", v.clientAppId)
        .set("clientType", v.clientType)
        .set("zeroWord", v.zeroWord)
        .set("sendTime", v.sendTime)
        .set("fixedId", v.fixedId)
        .set("imsi", v.imsi)
        .set("tailByte", v.tailByte)
        .set("text1", v.text1)
        .set("text2", v.text2);
}

Json toJson(const tafNetMod::PAudienceGetProxyListReq& v) {
    return Json::object()
        .set("uid", v.uid)
        .set("requestFlag", v.requestFlag)
        .set("streamNames", jsonArray(v.streamNames, [](const std::string& s) { return Json(s); }))
        .set("fuzzyKeys", objects(v.fuzzyKeys))
        .set("currentProxyInfo", toJson(v.currentProxyInfo))
        .set("appIdByte", v.appIdByte)
        .set("clientAppId", v.clientAppId)
        .set("clientType", v.clientType)
        .set("zeroWord", v.zeroWord)
        .set("sendTime", v.sendTime)
        .set("fixedId", v.fixedId)
        .set("imsi", v.imsi)
        .set("tailByte", v.tailByte);
}

Json toJson(const tafNetMod::PCDNGetProxyListReq& v) {
    return Json::object()
        .set("uid", v.uid)
        .set("requestFlag", v.requestFlag)
        .set("cdnGroups", objects(v.cdnGroups))
        .set("currentCdnProxyInfo", toJson(v.currentCdnProxyInfo))
        .set("appIdByte", v.appIdByte)
        .set("clientAppId", v.clientAppId)
        .set("clientType", v.clientType)
        .set("zeroWord", v.zeroWord)
        .set("sendTime", v.sendTime)
        .set("fixedId", v.fixedId)
        .set("imsi", v.imsi);
}

namespace {

// The fields after the allocations, shared by both replies.
template <class Rsp>
Json& replyTail(Json& o, const Rsp& v) {
    return o.set("clientAppId", v.clientAppId)
        .set("clientType", v.clientType)
        .set("sendTime", v.sendTime)
        .set("userArea", v.userArea)
        .set("videoGroupId", v.videoGroupId)
        .set("rspByte", v.rspByte)
        .set("rspShort", v.rspShort)
        .set("result", v.result)
        .set("proxyType", v.proxyType)
        .set("rspWord", v.rspWord);
}

}  // namespace

Json toJson(const tafNetMod::PPresenterGetProxyListRsp& v) {
    Json o = Json::object().set("uid", v.uid).set("allocations", objects(v.allocations));
    return replyTail(o, v);
}

Json toJson(const tafNetMod::PAudienceGetProxyListRsp& v) {
    Json byStream = Json::object();
    for (const auto& [name, allocations] : v.allocationsByStream)
        byStream.set(name, objects(allocations));
    Json o = Json::object().set("uid", v.uid).set("allocationsByStream", std::move(byStream));
    return replyTail(o, v);
}

}  // namespace velmora
