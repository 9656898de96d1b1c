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
        a.push_back(Json::object({{"key", toJson(key)}, {"proxies", objects(proxies)}}));
    }
    return a;
}

}  // namespace

Json toJson(const tafNetMod::StreamGroupID& v) {
    return Json::object({{"byte1", v.byte1},
                         {"byte2", v.byte2},
                         {"short1", v.short1},
                         {"id64", v.id64},
                         {"word1", v.word1},
                         {"short2", v.short2},
                         {"text", v.Text()}});
}

Json toJson(const tafNetMod::SlaveProxyInfo& v) {
    Json addresses = Json::object();
    for (const auto& [kind, ip] : v.addrMap)
        addresses[std::to_string(kind)] = tafNetMod::DottedQuad(ip);
    return Json::object({{"ip", tafNetMod::DottedQuad(v.ip)},
                         {"portsA", numbers(v.portsA)},
                         {"portsB", numbers(v.portsB)},
                         {"addrMap", std::move(addresses)}});
}

Json toJson(const tafNetMod::StreamAllocateInfo& v) {
    return Json::object({{"streamGroupId", toJson(v.streamGroupId)},
                         {"videoProxyInfos", objects(v.videoProxyInfos)},
                         {"extra", v.extra}});
}

Json toJson(const tafNetMod::CurrentProxyInfo& v) {
    return Json::object({{"proxies", proxiesByKey(v.proxies)}});
}

Json toJson(const tafNetMod::PresenterLiveParam& v) {
    return Json::object({{"kind", v.kind}, {"code", v.code}, {"sid", v.sid}});
}

Json toJson(const tafNetMod::FuzzyQueryParam& v) {
    return Json::object(
        {{"flag", v.flag}, {"code1", v.code1}, {"code2", v.code2}, {"extra", v.extra}});
}

Json toJson(const tafNetMod::FuzzyQueryKey& v) {
    return Json::object({{"sid", v.sid}, {"param", toJson(v.param)}});
}

Json toJson(const tafNetMod::CdnGroupID& v) {
    return Json::object({{"name", v.name}, {"code", v.code}, {"kind", v.kind}});
}

Json toJson(const tafNetMod::CurrentCdnProxyInfo& v) {
    return Json::object({{"proxies", proxiesByKey(v.proxies)}});
}

Json toJson(const tafNetMod::PPresenterGetProxyListReq& v) {
    return Json::object({{"uid", v.uid},
                         {"requestFlag", v.requestFlag},
                         {"liveParams", objects(v.liveParams)},
                         {"currentProxyInfo", toJson(v.currentProxyInfo)},
                         {"appIdByte", v.appIdByte},
                         {"clientAppId", v.clientAppId},
                         {"clientType", v.clientType},
                         {"zeroWord", v.zeroWord},
                         {"sendTime", v.sendTime},
                         {"fixedId", v.fixedId},
                         {"imsi", v.imsi},
                         {"tailByte", v.tailByte},
                         {"text1", v.text1},
                         {"text2", v.text2}});
}

Json toJson(const tafNetMod::PAudienceGetProxyListReq& v) {
    return Json::object(
        {{"uid", v.uid},
         {"requestFlag", v.requestFlag},
         {"streamNames", jsonArray(v.streamNames, [](const std::string& s) { return Json(s); })},
         {"fuzzyKeys", objects(v.fuzzyKeys)},
         {"currentProxyInfo", toJson(v.currentProxyInfo)},
         {"appIdByte", v.appIdByte},
         {"clientAppId", v.clientAppId},
         {"clientType", v.clientType},
         {"zeroWord", v.zeroWord},
         {"sendTime", v.sendTime},
         {"fixedId", v.fixedId},
         {"imsi", v.imsi},
         {"tailByte", v.tailByte}});
}

Json toJson(const tafNetMod::PCDNGetProxyListReq& v) {
    return Json::object({{"uid", v.uid},
                         {"requestFlag", v.requestFlag},
                         {"cdnGroups", objects(v.cdnGroups)},
                         {"currentCdnProxyInfo", toJson(v.currentCdnProxyInfo)},
                         {"appIdByte", v.appIdByte},
                         {"clientAppId", v.clientAppId},
                         {"clientType", v.clientType},
                         {"zeroWord", v.zeroWord},
                         {"sendTime", v.sendTime},
                         {"fixedId", v.fixedId},
                         {"imsi", v.imsi}});
}

namespace {

// The fields after the allocations, shared by both replies.
template <class Rsp>
Json replyTail(Json o, const Rsp& v) {
    o.update(Json::object({{"clientAppId", v.clientAppId},
                           {"clientType", v.clientType},
                           {"sendTime", v.sendTime},
                           {"userArea", v.userArea},
                           {"videoGroupId", v.videoGroupId},
                           {"rspByte", v.rspByte},
                           {"rspShort", v.rspShort},
                           {"result", v.result},
                           {"proxyType", v.proxyType},
                           {"rspWord", v.rspWord}}));
    return o;
}

}  // namespace

Json toJson(const tafNetMod::PPresenterGetProxyListRsp& v) {
    Json o = Json::object({{"uid", v.uid}, {"allocations", objects(v.allocations)}});
    return replyTail(o, v);
}

Json toJson(const tafNetMod::PAudienceGetProxyListRsp& v) {
    Json byStream = Json::object();
    for (const auto& [name, allocations] : v.allocationsByStream)
        byStream[name] = objects(allocations);
    Json o = Json::object({{"uid", v.uid}, {"allocationsByStream", std::move(byStream)}});
    return replyTail(o, v);
}

}  // namespace velmora
