#include "json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace velmora {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendDouble(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "\"NaN\"";
    } else if (std::isinf(v)) {
        out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    }
}

void newline(std::string& out, int indent) {
    out += '\n';
    out.append(static_cast<size_t>(indent) * 2, ' ');
}

// indent < 0: on one line.
void write(std::string& out, const Json& v, int indent) {
    const bool pretty = indent >= 0;
    switch (v.type()) {
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(v.get<int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<uint64_t>());
            break;
        case Json::value_t::number_float:
            appendDouble(out, v.get<double>());
            break;
        case Json::value_t::string:
            appendJsonString(out, v.get_ref<const std::string&>());
            break;
        case Json::value_t::array: {
            out += '[';
            bool inline_ = true;
            for (const Json& item : v) inline_ = inline_ && !item.is_structured();
            bool first = true;
            for (const Json& item : v) {
                if (!first) out += pretty && inline_ ? ", " : ",";
                first = false;
                if (pretty && !inline_) newline(out, indent + 1);
                write(out, item, pretty ? indent + 1 : -1);
            }
            if (pretty && !inline_ && !v.empty()) newline(out, indent);
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, value] : v.items()) {
                if (!first) out += ',';
                first = false;
                if (pretty) newline(out, indent + 1);
                appendJsonString(out, key);
                out += pretty ? ": " : ":";
                write(out, value, pretty ? indent + 1 : -1);
            }
            if (pretty && !v.empty()) newline(out, indent);
            out += '}';
            break;
        }
        default:  // null; binary and discarded values are not made here
            out += "null";
            break;
    }
}

}  // namespace

Json hexJson(std::string_view bytes) {
    std::string s;
    s.reserve(bytes.size() * 2);
    for (char c : bytes) {
        s += kHexDigits[(static_cast<unsigned char>(c) >> 4) & 0xF];
        s += kHexDigits[static_cast<unsigned char>(c) & 0xF];
    }
    return s;
}

bool isValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;  // a continuation byte, C0/C1 or beyond F4
        }
        if (s.size() - i - 1 < n) return false;
        for (size_t k = 1; k <= n; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        // Overlong three- and four-byte forms, surrogates, beyond U+10FFFF.
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) ||
            cp > 0x10FFFF) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

void appendJsonString(std::string& out, std::string_view s) {
    const bool utf8 = isValidUtf8(s);
    out += '"';
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::string compactJson(const Json& value) {
    std::string out;
    write(out, value, -1);
    return out;
}

std::string prettyJson(const Json& value) {
    std::string out;
    write(out, value, 0);
    return out;
}

}  // namespace velmora
