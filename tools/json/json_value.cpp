#include "json_value.h"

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

bool isPlain(const Json& v) {
    return v.kind() != Json::Kind::kArray && v.kind() != Json::Kind::kObject;
}

}  // namespace

Json Json::hex(std::string_view bytes) {
    std::string s;
    s.reserve(bytes.size() * 2);
    for (char c : bytes) {
        s += kHexDigits[(static_cast<unsigned char>(c) >> 4) & 0xF];
        s += kHexDigits[static_cast<unsigned char>(c) & 0xF];
    }
    return Json(std::string_view(s));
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

std::string Json::compact() const {
    std::string out;
    write(out, -1);
    return out;
}

std::string Json::pretty() const {
    std::string out;
    write(out, 0);
    return out;
}

void Json::write(std::string& out, int indent) const {
    const bool pretty = indent >= 0;
    switch (kind_) {
        case Kind::kNull:
            out += "null";
            break;
        case Kind::kBool:
            out += int_ ? "true" : "false";
            break;
        case Kind::kInt:
            out += std::to_string(int_);
            break;
        case Kind::kUInt:
            out += std::to_string(uint_);
            break;
        case Kind::kDouble:
            appendDouble(out, double_);
            break;
        case Kind::kString:
            appendJsonString(out, text_);
            break;
        case Kind::kArray: {
            out += '[';
            bool inline_ = true;
            for (const Json& v : items_) inline_ = inline_ && isPlain(v);
            for (size_t i = 0; i < items_.size(); ++i) {
                if (i) out += pretty && inline_ ? ", " : ",";
                if (pretty && !inline_) newline(out, indent + 1);
                items_[i].write(out, pretty ? indent + 1 : -1);
            }
            if (pretty && !inline_ && !items_.empty()) newline(out, indent);
            out += ']';
            break;
        }
        case Kind::kObject:
            out += '{';
            for (size_t i = 0; i < members_.size(); ++i) {
                if (i) out += ',';
                if (pretty) newline(out, indent + 1);
                appendJsonString(out, members_[i].first);
                out += pretty ? ": " : ":";
                members_[i].second.write(out, pretty ? indent + 1 : -1);
            }
            if (pretty && !members_.empty()) newline(out, indent);
            out += '}';
            break;
    }
}

}  // namespace velmora
