#include "client/settings.h"

#include <cctype>
#include <utility>

#include "common/settings.h"

#ifndef VELMORA_GATEWAY_URL
#error "VELMORA_GATEWAY_URL (the gateway's base URL built in) must be defined"
#endif

const char kBuiltInGatewayUrl[] = VELMORA_GATEWAY_URL;

namespace {

// `least`: the value must not be below it either (another setting's value,
// named by `leastName`).
uint64_t readNumber(const NumberSetting& setting, std::vector<std::string>& refused,
                    uint64_t fallback, uint64_t least = 0, const char* leastName = nullptr) {
    std::string text;
    uint64_t value =
        common::numeric_setting(setting.name, setting.min, setting.max, fallback, &text);
    if (text.empty() && value < least) {
        refused.push_back(std::string(setting.name) + "=" + std::to_string(value) + " is below " +
                          leastName + "=" + std::to_string(least) + ", using " +
                          std::to_string(fallback));
        return fallback;
    }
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

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoded text, as a URL's user and password may be written.
bool percentDecoded(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out->push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int high = hexDigit(text[i + 1]), low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out->push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

// The value as an err line may show it: whatever stands before an '@' (a
// user and password, if that is what it is) is masked.
std::string withoutCredentials(const std::string& text) {
    const size_t at = text.rfind('@');
    if (at == std::string::npos) return text;
    const size_t scheme = text.find("://");
    const size_t from = scheme != std::string::npos && scheme < at ? scheme + 3 : 0;
    return text.substr(0, from) + "***" + text.substr(at);
}

}  // namespace

bool parseProxySetting(const std::string& text, tools::network::ProxySettings* proxy) {
    using Mode = tools::network::ProxySettings::Mode;
    tools::network::ProxySettings parsed;
    if (text.empty() || text == "direct") {
        *proxy = parsed;
        return true;
    }
    if (text == "system") {
        parsed.mode = Mode::kSystem;
        *proxy = parsed;
        return true;
    }
    const std::string scheme = "http://";
    if (text.compare(0, scheme.size(), scheme) != 0) return false;
    std::string rest = text.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find_first_of("/?#") != std::string::npos) return false;
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string userinfo = rest.substr(0, at);
        const size_t colon = userinfo.find(':');
        if (!percentDecoded(userinfo.substr(0, colon), &parsed.user) || parsed.user.empty())
            return false;
        if (colon != std::string::npos &&
            !percentDecoded(userinfo.substr(colon + 1), &parsed.password))
            return false;
        rest = rest.substr(at + 1);
    }
    // host:port, the host a name, an IPv4 address or an IPv6 one in brackets.
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    parsed.host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    if (parsed.host.front() == '[') {
        if (parsed.host.back() != ']' || parsed.host.size() < 3) return false;
        for (char c : parsed.host.substr(1, parsed.host.size() - 2))
            if (hexDigit(c) < 0 && c != ':' && c != '.') return false;
    } else {
        for (char c : parsed.host)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    }
    if (port.empty() || port.size() > 5) return false;
    unsigned long number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (number == 0 || number > 65535) return false;
    parsed.port = static_cast<uint16_t>(number);
    parsed.mode = Mode::kUrl;
    *proxy = parsed;
    return true;
}

ClientSettings readClientSettings() {
    ClientSettings settings;
    std::string url;
    if (common::read_setting("VELMORA_GATEWAY_URL", &url) && !url.empty())
        settings.gatewayUrl = std::move(url);
    common::read_setting("VELMORA_CA_FILE", &settings.caFile);
    settings.logMaxBytes =
        readNumber(kLogMaxBytesSetting, settings.refused, kLogMaxBytesSetting.fallback);
    settings.timeoutMs = static_cast<uint32_t>(
        readNumber(kTimeoutMsSetting, settings.refused, kTimeoutMsSetting.fallback));
    // Twice the time-out: an exchange whose connection, request and reply
    // each keep within it is not cut, while a reply that trickles on for
    // ever ends.
    settings.requestTimeoutMs = static_cast<uint32_t>(
        readNumber(kRequestTimeoutMsSetting, settings.refused, 2ull * settings.timeoutMs,
                   settings.timeoutMs, "VELMORA_TIMEOUT_MS"));
    settings.keepAlive =
        readNumber(kKeepAliveSetting, settings.refused, kKeepAliveSetting.fallback) == 1;
    std::string proxy;
    if (common::read_setting("VELMORA_PROXY", &proxy) && !parseProxySetting(proxy, &settings.proxy))
        settings.refused.push_back("VELMORA_PROXY=" + withoutCredentials(proxy) +
                                   " is not direct, system or http://[user:password@]host:port, "
                                   "using direct");
    return settings;
}
