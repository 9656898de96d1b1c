#include "kova_json.h"

namespace velmora {
namespace {

Json strings(const std::vector<std::string>& values) {
    return jsonArray(values, [](const std::string& s) { return Json(s); });
}

template <class T>
Json objects(const std::vector<T>& values) {
    return jsonArray(values, [](const T& v) { return toJson(v); });
}

}  // namespace

Json toJson(const KOVA::LaunchUser& v) {
    return Json::object({{"lUid", v.lUid},
                         {"sField1", v.sField1},
                         {"sField2", v.sField2},
                         {"sField3", v.sField3},
                         {"sField4", v.sField4},
                         {"iField5", v.iField5}});
}

Json toJson(const KOVA::LaunchApp& v) {
    return Json::object({{"sMachineId", v.sMachineId},
                         {"sField2", v.sField2},
                         {"sField3", v.sField3},
                         {"sField4", v.sField4}});
}

Json toJson(const KOVA::LaunchClient& v) {
    return Json::object({{"iField0", v.iField0}, {"iField1", v.iField1}, {"tApp", toJson(v.tApp)}});
}

Json toJson(const KOVA::LiveLaunchReq& v) {
    return Json::object({{"tUser", toJson(v.tUser)}, {"tClient", toJson(v.tClient)}});
}

Json toJson(const KOVA::LiveProxyEntry& v) {
    return Json::object({{"eProxyType", v.eProxyType}, {"sProxy", strings(v.sProxy)}});
}

Json toJson(const KOVA::LiveLaunchRsp& v) {
    return Json::object({{"sGuid", v.sGuid},
                         {"iTime", v.iTime},
                         {"vProxyList", objects(v.vProxyList)},
                         {"eAccess", v.eAccess},
                         {"sClientIp", v.sClientIp}});
}

Json toJson(const KOVA::VGReqFields& v, Json sMsg) {
    return Json::object({{"lUid", v.lUid},
                         {"iField1", v.iField1},
                         {"iField2", v.iField2},
                         {"lField3", v.lField3},
                         {"iField4", v.iField4},
                         {"iField5", v.iField5},
                         {"sMsg", std::move(sMsg)},
                         {"lField7", v.lField7},
                         {"sProtoName", v.sProtoName},
                         {"lField9", v.lField9},
                         {"vStreamName", strings(v.vStreamName)}});
}

Json toJson(const KOVA::VGReqFields& v) {
    return toJson(v, hexJson(v.sMsg));
}

Json toJson(const KOVA::GetInfoFromVGRsp& v, Json sMsg) {
    return Json::object({{"lUid", v.lUid},
                         {"ServerId", v.ServerId},
                         {"sMsg", std::move(sMsg)},
                         {"iUri", v.iUri},
                         {"sProtoName", v.sProtoName}});
}

Json toJson(const KOVA::GetInfoFromVGRsp& v) {
    return toJson(v, hexJson(v.sMsg));
}

Json toJson(const KOVA::MetricUser& v) {
    return Json::object({{"lUid", v.lUid},
                         {"sField1", v.sField1},
                         {"sField2", v.sField2},
                         {"sUserAgent", v.sUserAgent}});
}

Json toJson(const KOVA::MetricDimension& v) {
    return Json::object({{"sName", v.sName}, {"sValue", v.sValue}});
}

Json toJson(const KOVA::MetricField& v) {
    return Json::object({{"sName", v.sName}, {"dValue", v.dValue}});
}

Json toJson(const KOVA::MetricDetail& v) {
    return Json::object({{"sMetricName", v.sMetricName},
                         {"lTime", v.lTime},
                         {"vDimension", objects(v.vDimension)},
                         {"vField", objects(v.vField)}});
}

Json toJson(const KOVA::MetricDetailSet& v) {
    return Json::object({{"tUser", toJson(v.tUser)}, {"vDetail", objects(v.vDetail)}});
}

}  // namespace velmora
