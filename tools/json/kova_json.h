// The service structures as JSON objects, one member per field under the
// field's own name, in tag order. Byte arrays are hex unless the caller
// passes what it decoded from them.
#ifndef VELMORA_TOOLS_JSON_KOVA_JSON_H_
#define VELMORA_TOOLS_JSON_KOVA_JSON_H_

#include "json_text.h"
#include "messages/kova.h"

namespace velmora {

Json toJson(const KOVA::LaunchUser& v);
Json toJson(const KOVA::LaunchApp& v);
Json toJson(const KOVA::LaunchClient& v);
Json toJson(const KOVA::LiveLaunchReq& v);
Json toJson(const KOVA::LiveProxyEntry& v);
Json toJson(const KOVA::LiveLaunchRsp& v);
// sMsg: the inner message as the caller shows it.
Json toJson(const KOVA::VGReqFields& v, Json sMsg);
Json toJson(const KOVA::VGReqFields& v);  // sMsg as hex
Json toJson(const KOVA::GetInfoFromVGRsp& v, Json sMsg);
Json toJson(const KOVA::GetInfoFromVGRsp& v);  // sMsg as hex
Json toJson(const KOVA::MetricUser& v);
Json toJson(const KOVA::MetricDimension& v);
Json toJson(const KOVA::MetricField& v);
Json toJson(const KOVA::MetricDetail& v);
Json toJson(const KOVA::MetricDetailSet& v);

}  // namespace velmora

#endif  // VELMORA_TOOLS_JSON_KOVA_JSON_H_
