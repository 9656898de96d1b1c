#include "client/settings.h"

#include <utility>

#include "common/settings.h"

#ifndef VELMORA_GATEWAY_URL
#error "VELMORA_GATEWAY_URL (the gateway's base URL built in) must be defined"
#endif

const char kBuiltInGatewayUrl[] = VELMORA_GATEWAY_URL;

namespace {

uint64_t readNumber(const NumberSetting& setting, std::vector<std::string>& refused) {
    std::string text;
    const uint64_t value =
        common::numeric_setting(setting.name, setting.min, setting.max, setting.fallback, &text);
    if (!text.empty()) {
        std::string why = std::string(setting.name) + "=" + text + " is not ";
        if (setting.max - setting.min == 1) {
            why += std::to_string(setting.min) + " or " + std::to_string(setting.max);
        } else {
            why += "a whole number";
            if (setting.unit != nullptr) why += std::string(" of ") + setting.unit;
            if (setting.min != 0 || setting.max != UINT64_MAX)
                why +=
                    " from " + std::to_string(setting.min) + " to " + std::to_string(setting.max);
        }
        why += ", using " + std::to_string(value);
        refused.push_back(std::move(why));
    }
    return value;
}

}  // namespace

ClientSettings readClientSettings() {
    ClientSettings settings;
    std::string url;
    if (common::read_setting("VELMORA_GATEWAY_URL", &url) && !url.empty())
        settings.gatewayUrl = std::move(url);
    common::read_setting("VELMORA_CA_FILE", &settings.caFile);
    settings.logMaxBytes = readNumber(kLogMaxBytesSetting, settings.refused);
    settings.timeoutMs = static_cast<uint32_t>(readNumber(kTimeoutMsSetting, settings.refused));
    settings.keepAlive = readNumber(kKeepAliveSetting, settings.refused) == 1;
    return settings;
}
