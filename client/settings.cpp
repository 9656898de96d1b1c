/*
 * Builds the client's settings from the environment and, when a host passes an options record,
 * from that record laid over the environment. A value it cannot use is not an error: it is skipped
 * or replaced by a fallback, and a readable note goes into a refusal list. The environment path
 * goes through readNumber and parseProxySetting. copyOptions first copies a host record of any
 * known size into a full-size one. The record overload then reads each set field through
 * RecordReader and puts back only the environment notes for settings the record leaves unset.
 */
#include "client/settings.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/log_text.h"
#include "common/settings.h"
#include "velmora/version.h"

#ifndef VELMORA_GATEWAY_URL
#error "VELMORA_GATEWAY_URL (the gateway's base URL built in) must be defined"
#endif

// Fixed at build time; the #error above stops any build that does not define it.
const char kBuiltInGatewayUrl[] = VELMORA_GATEWAY_URL;

namespace {

// `least`: the value must not be below it either (another setting's value,
// named by `leastName`).
uint64_t readNumber(const NumberSetting& setting, std::vector<std::string>& refused,
                    uint64_t fallback, uint64_t least = 0, const char* leastName = nullptr) {
    std::string text;
    // A non-empty text marks a value numeric_setting did not take; the note then names the value
    // it returned instead.
    uint64_t value =
        common::numeric_setting(setting.name, setting.min, setting.max, fallback, &text);
    // The bound from another setting is checked only on a value that was taken. With least 10000
    // and value 5000, the note reads "…=5000 is below VELMORA_TIMEOUT_MS=10000, using 20000" when
    // the fallback is 20000. leastName is read only here, and with the default least of 0 no
    // uint64_t value is below it.
    if (text.empty() && value < least) {
        refused.push_back(std::string(setting.name) + "=" + std::to_string(value) + " is below " +
                          leastName + "=" + std::to_string(least) + ", using " +
                          std::to_string(fallback));
        return fallback;
    }
    if (!text.empty()) {
        std::string why =
            std::string(setting.name) + "=" + common::escape_log_text(text) + " is not ";
        // A range of exactly two values reads as a choice: min 0 and max 1 give "is not 0 or 1".
        if (setting.max - setting.min == 1) {
            why += std::to_string(setting.min) + " or " + std::to_string(setting.max);
        } else {
            why += "a whole number";
            if (setting.unit != nullptr) why += std::string(" of ") + setting.unit;
            // The range is named only when it is narrower than all of uint64_t.
            if (setting.min != 0 || setting.max != UINT64_MAX)
                why +=
                    " from " + std::to_string(setting.min) + " to " + std::to_string(setting.max);
        }
        why += ", using " + std::to_string(value);
        refused.push_back(std::move(why));
    }
    return value;
}

// The value of one hex digit in either case, or -1 for any other byte.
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
        // A '%' needs two more bytes after it, so a trailing "%" or "%A" fails the whole text.
        if (i + 2 >= text.size()) return false;
        const int high = hexDigit(text[i + 1]), low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        // Any byte can come out, %00 included, so the decoded text may hold a NUL.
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
    // "://" counts only when it comes before the '@'; otherwise masking starts at the first byte.
    const size_t from = scheme != std::string::npos && scheme < at ? scheme + 3 : 0;
    return text.substr(0, from) + "***" + text.substr(at);
}

// A proxy's host: a name, an IPv4 address, or an IPv6 address in brackets.
bool validProxyHost(const std::string& host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        // A size below 3 refuses "[]". Inside the brackets only the byte set is checked: hex
        // digits, ':' and '.'.
        if (host.back() != ']' || host.size() < 3) return false;
        for (char c : host.substr(1, host.size() - 2))
            if (hexDigit(c) < 0 && c != ':' && c != '.') return false;
        return true;
    }
    // Names and IPv4 addresses share one rule. isalnum gets the byte as unsigned char, because a
    // negative char is not a value it accepts.
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    return true;
}

}  // namespace

// *proxy is written only on success, so a refused text leaves the caller's proxy as it was.
bool parseProxySetting(const std::string& text, tools::network::ProxySettings* proxy) {
    using Mode = tools::network::ProxySettings::Mode;
    tools::network::ProxySettings parsed;
    // An empty text and "direct" both give the default-constructed settings.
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
    // One trailing '/' is dropped; any other path, query or fragment refuses the text.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find_first_of("/?#") != std::string::npos) return false;
    // The last '@' ends the userinfo, so the userinfo itself may hold a raw '@'.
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
    // A ':' at position 0 means there is no host.
    if (colon == std::string::npos || colon == 0) return false;
    parsed.host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    if (!validProxyHost(parsed.host)) return false;
    // At most five digits keeps the number small before the range check; "65536" passes this check
    // and fails the next one.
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

// Starts from the ClientSettings defaults and replaces each one only when its variable is set. An
// empty VELMORA_GATEWAY_URL counts as unset.
ClientSettings readClientSettings() {
    ClientSettings settings;
    std::string url;
    if (common::read_setting("VELMORA_GATEWAY_URL", &url) && !url.empty())
        settings.gatewayUrl = std::move(url);
    common::read_setting("VELMORA_CA_FILE", &settings.caFile);
    settings.logMaxBytes =
        readNumber(kLogMaxBytesSetting, settings.refused, kLogMaxBytesSetting.fallback);
    // Read before requestTimeoutMs, because both the fallback and the lower bound of
    // requestTimeoutMs come from it. With a time-out of 10000, a request time-out of 8000 is
    // refused and 20000 is used.
    settings.timeoutMs = static_cast<uint32_t>(
        readNumber(kTimeoutMsSetting, settings.refused, kTimeoutMsSetting.fallback));
    // Twice the time-out: an exchange whose connection, request and reply
    // each keep within it is not cut, while a reply that trickles on for
    // ever ends.
    settings.requestTimeoutMs = static_cast<uint32_t>(
        readNumber(kRequestTimeoutMsSetting, settings.refused, 2ull * settings.timeoutMs,
                   settings.timeoutMs, "VELMORA_TIMEOUT_MS"));
    // Only exactly 1 turns keep-alive on.
    settings.keepAlive =
        readNumber(kKeepAliveSetting, settings.refused, kKeepAliveSetting.fallback) == 1;
    std::string proxy;
    // The note shows the text with its credentials masked. settings.proxy is not touched, because
    // parseProxySetting did not write it.
    if (common::read_setting("VELMORA_PROXY", &proxy) && !parseProxySetting(proxy, &settings.proxy))
        settings.refused.push_back(
            "VELMORA_PROXY=" + common::escape_log_text(withoutCredentials(proxy)) +
            " is not direct, system or http://[user:password@]host:port, "
            "using direct");
    return settings;
}

// --- the host's record ---

namespace {

// Calls f(offset, size) for each field of the record after `size`, in order.
// A field added to VelmoraOptions is added here too (the layout pins of
// velmora_impl.cpp list it as well).
template <class F>
void forEachOptionField(F&& f) {
// The operand of sizeof is not evaluated, so the null pointer yields the field's size without an
// object.
#define VELMORA_OPTION_FIELD(name) \
    f(offsetof(VelmoraOptions, name), sizeof(static_cast<VelmoraOptions*>(nullptr)->name))
    VELMORA_OPTION_FIELD(gatewayUrl);
    VELMORA_OPTION_FIELD(caFile);
    VELMORA_OPTION_FIELD(timeoutMs);
    VELMORA_OPTION_FIELD(requestTimeoutMs);
    VELMORA_OPTION_FIELD(keepAlive);
    VELMORA_OPTION_FIELD(proxyMode);
    VELMORA_OPTION_FIELD(proxyHost);
    VELMORA_OPTION_FIELD(proxyPort);
    VELMORA_OPTION_FIELD(proxyUser);
    VELMORA_OPTION_FIELD(proxyPassword);
    VELMORA_OPTION_FIELD(logDir);
    VELMORA_OPTION_FIELD(replyLimitBytes);
    VELMORA_OPTION_FIELD(logMaxBytes);
    VELMORA_OPTION_FIELD(logLevel);
    VELMORA_OPTION_FIELD(logToStdout);
    VELMORA_OPTION_FIELD(logToFile);
    VELMORA_OPTION_FIELD(logSink);
    VELMORA_OPTION_FIELD(logSinkContext);
#undef VELMORA_OPTION_FIELD
}

// Reads the record's settings one by one, collecting what it refuses.
class RecordReader {
  public:
    explicit RecordReader(std::vector<std::string>* refusals) : refusals_(refusals) {}

    // A number of the record: false when it is not set; a set value out of
    // [min, max] is refused (and taken as not set).
    template <class T>
    bool number(const char* name, T value, int64_t min, int64_t max, int64_t* out) {
        // kVelmoraNotSet marks an unset number in every numeric field read through here.
        if (value == kVelmoraNotSet) return false;
        if (value < min || value > max) {
            // keepAlive's 0..1 gives "0 or 1", proxyPort's 1..65535 gives "from 1 to 65535", and a
            // max of INT64_MAX gives, say, "0 or more".
            std::string range = max - min == 1
                                    ? std::to_string(min) + " or " + std::to_string(max)
                                    : "from " + std::to_string(min) + " to " + std::to_string(max);
            if (max == INT64_MAX) range = std::to_string(min) + " or more";
            refuse(std::string(name) + "=" + std::to_string(value) + " is not " + range);
            return false;
        }
        *out = static_cast<int64_t>(value);
        return true;
    }
    // A text of the record: false when it is null; one longer than a host
    // text may be is refused.
    bool text(const char* name, const char* value, std::string* out) {
        if (value == nullptr) return false;
        size_t length = 0;
        while (length <= kVelmoraMaxTextBytes && value[length] != '\0') ++length;
        if (length > kVelmoraMaxTextBytes) {
            refuse(std::string(name) + " is over " + std::to_string(kVelmoraMaxTextBytes) +
                   " bytes");
            return false;
        }
        out->assign(value, length);
        return true;
    }
    void refuse(std::string why) { refusals_->push_back(std::move(why)); }

  private:
    std::vector<std::string>* refusals_;
};

// An http:// or https:// URL with a host, and no blank or control byte.
bool validGatewayUrl(const std::string& url) {
    size_t scheme = 0;
    for (const char* prefix : {"http://", "https://"}) {
        const size_t n = std::strlen(prefix);
        if (url.size() >= n) {
            bool same = true;
            for (size_t i = 0; i < n; ++i)
                same = same && std::tolower(static_cast<unsigned char>(url[i])) == prefix[i];
            if (same) scheme = n;
        }
    }
    if (scheme == 0) return false;
    // Any byte at or below space, or DEL, refuses the URL.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    // With no '/', '?' or '#', npos minus scheme is huge and substr takes the rest of the URL.
    std::string authority = url.substr(scheme, url.find_first_of("/?#", scheme) - scheme);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    return !authority.empty() && authority.front() != ':';
}

// The record's proxy: false when it sets none (or one that is refused).
bool readRecordProxy(const VelmoraOptions& o, RecordReader& r, tools::network::ProxySettings* out) {
    using Mode = tools::network::ProxySettings::Mode;
    const bool anyField = o.proxyHost != nullptr || o.proxyPort != kVelmoraNotSet ||
                          o.proxyUser != nullptr || o.proxyPassword != nullptr;
    int64_t mode = 0;
    // Without a mode the proxy fields are unused: any that are set are only noted, and the
    // environment's proxy stays.
    if (o.proxyMode == kVelmoraNotSet) {
        if (anyField)
            r.refuse(
                "proxyHost, proxyPort, proxyUser and proxyPassword are for proxyMode=2, "
                "and proxyMode is not set");
        return false;
    }
    // A mode out of range is refused inside number, and the environment's proxy stays.
    if (!r.number("proxyMode", o.proxyMode, kVelmoraProxyDirect, kVelmoraProxyHttp, &mode))
        return false;
    tools::network::ProxySettings proxy;
    // Direct and system take no proxy fields; setting one refuses the whole proxy.
    if (mode != kVelmoraProxyHttp) {
        if (anyField) {
            r.refuse("proxyHost, proxyPort, proxyUser and proxyPassword are for proxyMode=2, not " +
                     std::to_string(mode));
            return false;
        }
        proxy.mode = mode == kVelmoraProxySystem ? Mode::kSystem : Mode::kDirect;
        *out = proxy;
        return true;
    }
    if (o.proxyHost == nullptr || o.proxyPort == kVelmoraNotSet) {
        r.refuse("proxyMode=2 needs proxyHost and proxyPort");
        return false;
    }
    int64_t port = 0;
    // The later checks run even after a failure, so each bad field gets its own note; fine gathers
    // the results.
    bool fine = r.number("proxyPort", o.proxyPort, 1, 65535, &port);
    std::string host;
    if (r.text("proxyHost", o.proxyHost, &host)) {
        // An IPv6 address may come without its brackets.
        if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
        if (!validProxyHost(host)) {
            r.refuse("proxyHost=" + common::escape_log_text(host) +
                     " is not a host name, an IPv4 address or an IPv6 address");
            fine = false;
        }
    } else {
        fine = false;
    }
    // The text call comes before "&& fine", so it runs and reports even when fine is already
    // false.
    fine = (o.proxyUser == nullptr || r.text("proxyUser", o.proxyUser, &proxy.user)) && fine;
    fine =
        (o.proxyPassword == nullptr || r.text("proxyPassword", o.proxyPassword, &proxy.password)) &&
        fine;
    if (proxy.user.find(':') != std::string::npos) {
        // Basic authentication sends "user:password".
        r.refuse("proxyUser holds a ':', which Basic authentication cannot carry");
        fine = false;
    }
    // A set but empty proxyUser counts as no user here.
    if (o.proxyPassword != nullptr && proxy.user.empty()) {
        r.refuse("proxyPassword is set without proxyUser");
        fine = false;
    }
    if (!fine) return false;
    proxy.mode = Mode::kUrl;
    proxy.host = host;
    // Reached only when number succeeded, so port is from 1 to 65535.
    proxy.port = static_cast<uint16_t>(port);
    *out = proxy;
    return true;
}

}  // namespace

// *copy is reset first, so after any refusal the caller holds a default record, not a part-filled
// one.
bool copyOptions(const VelmoraOptions* host, VelmoraOptions* copy, std::string* refusal) {
    *copy = VelmoraOptions();
    if (host == nullptr) {
        *refusal = "the options record is null";
        return false;
    }
    uint32_t size = 0;
    // The record's leading size field, read before any other, says how many of its bytes may be
    // read.
    std::memcpy(&size, host, sizeof size);
    // A size of 2 is refused, and so is a size larger than this library's VelmoraOptions.
    if (size < sizeof size || size > sizeof(VelmoraOptions)) {
        *refusal = "the options record's size " + std::to_string(size) + " is not from " +
                   std::to_string(sizeof size) + " to " + std::to_string(sizeof(VelmoraOptions)) +
                   (size > sizeof(VelmoraOptions)
                        ? " (a header newer than this library, version " VELMORA_VERSION ")"
                        : " (set it with velmoraOptionsInit)");
        return false;
    }
    // An older header's record is shorter: its fields are read, the later
    // ones stay not set.
    forEachOptionField([&](size_t offset, size_t length) {
        // A field is copied only when it ends within size. A field that size cuts off keeps its
        // default, which is not set.
        if (offset + length <= size)
            std::memcpy(reinterpret_cast<char*>(copy) + offset,
                        reinterpret_cast<const char*>(host) + offset, length);
    });
    // The copy keeps the host's size, not the full size.
    copy->size = size;
    return true;
}

// The environment is read first, then each field the record sets replaces its value. A refused
// field leaves the environment's value in place.
ClientSettings readClientSettings(const VelmoraOptions& o, std::vector<std::string>* refusals) {
    RecordReader r(refusals);
    // The environment's values, each replaced below by the record's where it
    // sets one; an environment value the record replaces is not reported.
    ClientSettings settings = readClientSettings();
    std::vector<std::string> environment;
    // The environment's notes are set aside; only those for settings the record does not replace
    // are put back.
    environment.swap(settings.refused);
    // Notes are matched by their leading "NAME=" text.
    const auto keepEnvironmentNote = [&](const char* variable) {
        const std::string prefix = std::string(variable) + "=";
        for (const std::string& note : environment)
            if (note.compare(0, prefix.size(), prefix) == 0) settings.refused.push_back(note);
    };

    std::string text;
    // An invalid URL is noted, and the environment's or the default URL stays.
    if (r.text("gatewayUrl", o.gatewayUrl, &text)) {
        if (validGatewayUrl(text))
            settings.gatewayUrl = text;
        else
            r.refuse("gatewayUrl=" + common::url_for_log(text) +
                     " is not an http:// or https:// URL with a host");
    }
    if (r.text("caFile", o.caFile, &text)) settings.caFile = text;

    int64_t value = 0;
    // A record that leaves this unset keeps the environment's value and its note.
    if (r.number("logMaxBytes", o.logMaxBytes, 0, INT64_MAX, &value))
        settings.logMaxBytes = static_cast<uint64_t>(value);
    else
        keepEnvironmentNote(kLogMaxBytesSetting.name);

    const bool timeoutSet =
        r.number("timeoutMs", o.timeoutMs, kTimeoutMsSetting.min, kTimeoutMsSetting.max, &value);
    if (timeoutSet) {
        settings.timeoutMs = static_cast<uint32_t>(value);
    } else {
        keepEnvironmentNote(kTimeoutMsSetting.name);
    }
    // This is compared with the time-out in effect by now, whether it came from the record or the
    // environment. With timeoutMs 10000, a requestTimeoutMs of 5000 is refused, and the value
    // already held stays.
    if (r.number("requestTimeoutMs", o.requestTimeoutMs, kRequestTimeoutMsSetting.min,
                 kRequestTimeoutMsSetting.max, &value)) {
        if (static_cast<uint64_t>(value) < settings.timeoutMs) {
            r.refuse("requestTimeoutMs=" + std::to_string(value) + " is below the time-out, " +
                     std::to_string(settings.timeoutMs));
        } else {
            settings.requestTimeoutMs = static_cast<uint32_t>(value);
        }
    } else if (timeoutSet) {
        // The environment's value, judged against the record's time-out.
        settings.requestTimeoutMs = static_cast<uint32_t>(
            readNumber(kRequestTimeoutMsSetting, settings.refused, 2ull * settings.timeoutMs,
                       settings.timeoutMs, "timeoutMs"));
    } else {
        // Neither time-out is in the record, so the environment's pair stands along with its
        // notes.
        keepEnvironmentNote(kRequestTimeoutMsSetting.name);
    }
    if (r.number("keepAlive", o.keepAlive, 0, 1, &value))
        settings.keepAlive = value == 1;
    else
        keepEnvironmentNote(kKeepAliveSetting.name);
    // When the record's proxy is absent or refused, the environment's proxy and its note stay.
    if (!readRecordProxy(o, r, &settings.proxy)) keepEnvironmentNote("VELMORA_PROXY");
    // No environment note is kept here; a value the record does not set keeps whatever the
    // environment read gave.
    if (r.number("replyLimitBytes", o.replyLimitBytes, kMinReplyLimitBytes, kMaxReplyLimitBytes,
                 &value))
        settings.replyLimitBytes = static_cast<uint64_t>(value);

    if (r.text("logDir", o.logDir, &text)) settings.logDir = text;
    if (r.number("logLevel", o.logLevel, kVelmoraLogDebug, kVelmoraLogError, &value))
        settings.logLevel = static_cast<int32_t>(value);
    if (r.number("logToStdout", o.logToStdout, 0, 1, &value)) settings.logToStdout = value == 1;
    if (r.number("logToFile", o.logToFile, 0, 1, &value)) settings.logToFile = value == 1;
    // The sink and its context are taken as given, null included.
    settings.logSink = o.logSink;
    settings.logSinkContext = o.logSinkContext;
    return settings;
}
