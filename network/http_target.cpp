#include "network/http_target.h"

#include <cctype>

namespace tools::network {

namespace {

bool IsAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

// A host name's bytes: letters, digits, '-', '.', '_', '~', and UTF-8 (an
// international name, as the library converts it); an IPv6 address in
// brackets: hex digits, ':' and '.'.
bool HostValid(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        for (char c : host.substr(1, host.size() - 2))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        return true;
    }
    for (char c : host) {
        const auto u = static_cast<unsigned char>(c);
        if (!(IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
              u >= 0x80))
            return false;
    }
    return true;
}

// No control byte and no blank: a request line holds the path as it stands.
bool PathValid(std::string_view path) {
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return false;
    }
    return true;
}

}  // namespace

bool ParseHttpTarget(std::string_view url, HttpTarget* target, unsigned long* error) {
    *error = kErrorInvalidUrl;
    size_t colon = 0;
    while (colon < url.size() &&
           (IsAlpha(url[colon]) || (colon > 0 && (IsDigit(url[colon]) || url[colon] == '+' ||
                                                  url[colon] == '-' || url[colon] == '.'))))
        ++colon;
    if (colon == 0 || colon >= url.size() || url[colon] != ':') return false;
    const std::string_view scheme = url.substr(0, colon);
    const bool https = EqualsNoCase(scheme, "https");
    // Only HTTP goes out: an ftp or file URL would otherwise be sent as HTTP.
    if (!https && !EqualsNoCase(scheme, "http")) {
        *error = kErrorUnrecognizedScheme;
        return false;
    }
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return false;
    rest.remove_prefix(2);
    const size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view object =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);

    // The port follows the last colon that is not inside an IPv6 address.
    std::string_view host = authority;
    uint32_t port = https ? 443 : 80;
    const size_t bracket = authority.rfind(']');
    const size_t portColon = authority.rfind(':');
    if (portColon != std::string_view::npos &&
        (bracket == std::string_view::npos || portColon > bracket)) {
        host = authority.substr(0, portColon);
        const std::string_view digits = authority.substr(portColon + 1);
        if (!digits.empty()) {
            if (digits.size() > 5) return false;
            port = 0;
            for (char c : digits) {
                if (!IsDigit(c)) return false;
                port = port * 10 + static_cast<uint32_t>(c - '0');
            }
            if (port == 0 || port > 65535) return false;
        }
    }
    if (!HostValid(host)) return false;
    if (host.size() > 255) {
        *error = kErrorInsufficientBuffer;
        return false;
    }
    object = object.substr(0, object.find('#'));
    if (!PathValid(object)) return false;

    target->https = https;
    target->host.assign(host);
    target->port = static_cast<uint16_t>(port);
    target->path.assign(object.empty() || object.front() != '/' ? "/" : "");
    target->path.append(object);
    *error = 0;
    return true;
}

std::string BasicCredentials(std::string_view user, std::string_view password) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes(user);
    bytes += ':';
    bytes += password;
    std::string out = "Basic ";
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
        out += kDigits[(group >> 18) & 63];
        out += kDigits[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
    }
    return out;
}

}  // namespace tools::network
