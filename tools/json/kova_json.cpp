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
    return Json::object()
        .set("lUid", v.lUid)
        .set("sField1", v.sField1)
        .set("sField2", v.sField2)
        .set("sField3", v.sField3)
        .set("sField4", v.sField4)
        .set("iField5", v.iField5);
}

Json toJson(const KOVA::LaunchApp& v) {
    return Json::object()
        .set("sMachineId", v.sMachineId)
        .set("sField2", v.sField2)
        .set("sField3", v.sField3)
        .set("sField4", v.sField4);
}

Json toJson(const KOVA::LaunchClient& v) {
    return Json::object()
        .set("iField0", v.iField0)
        .set("iField1", v.iField1)
        .set("tApp", toJson(v.tApp));
}

Json toJson(const KOVA::LiveLaunchReq& v) {
    return Json::object().set("tUser", toJson(v.tUser)).set("tClient", toJson(v.tClient));
}

Json toJson(const KOVA::LiveProxyEntry& v) {
    return Json::object().set("eProxyType", v.eProxyType).set("sProxy", strings(v.sProxy));
}

Json toJson(const KOVA::LiveLaunchRsp& v) {
    return Json::object()
        .set("sGuid", v.sGuid)
        .set("iTime", v.iTime)
        .set("vProxyList", objects(v.vProxyList))
        .set("eAccess", v.eAccess)
        .set("sClientIp", v.sClientIp);
}

Json toJson(const KOVA::VGReqFields& v, Json sMsg) {
    return Json::object()
        .set("lUid", v.lUid)
        .set("iField1", v.iField1)
        .set("iField2", v.iField2)
        .set("lField3", v.lField3)
        .set("iField4", v.iField4)
        .set("iField5", v.iField5)
        .set("sMsg", std::move(sMsg))
        .set("lField7", v.lField7)
        .set("sProtoName", v.sProtoName)
        .set("lField9", v.lField9)
        .set("vStreamName", strings(v.vStreamName));
}

Json toJson(const KOVA::VGReqFields& v) {
    return toJson(v, Json::hex(v.sMsg));
}

Json toJson(const KOVA::GetInfoFromVGRsp& v, Json sMsg) {
    return Json::object()
        .set("lUid", v.lUid)
        .set("ServerId", v.ServerId)
        .set("sMsg", std::move(sMsg))
        .set("iUri", v.iUri)
        .set("sProtoName", v.sProtoName);
}

Json toJson(const KOVA::GetInfoFromVGRsp& v) {
    return toJson(v, Json::hex(v.sMsg));
}

Json toJson(const KOVA::MetricUser& v) {
    return Json::object()
        .set("lUid", v.lUid)
        .set("sField1", v.sField1)
        .set("sField2", v.sField2)
        .set("sUserAgent", v.sUserAgent);
}

Json toJson(const KOVA::MetricDimension& v) {
    return Json::object().set("sName", v.sName).set("sValue", v.sValue);
}

Json toJson(const KOVA::MetricField& v) {
    return Json::object().set("sName", v.sName).set("dValue", v.dValue);
}

Json toJson(const KOVA::MetricDetail& v) {
    return Json::object()
        .set("sMetricName", v.sMetricName)
        .set("lTime", v.lTime)
        .set("vDimension", objects(v.vDimension))
        .set("vField", objects(v.vField));
}

Json toJson(const KOVA::MetricDetailSet& v) {
    return Json::object().set("tUser", toJson(v.tUser)).set("vDetail", objects(v.vDetail));
}

}  // namespace velmora
