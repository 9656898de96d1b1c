#include "common/log_text.h"

#include <cstdint>

namespace common {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char byte) {
    const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
    out.append(escape, sizeof escape);
}

void append_code_point_escape(std::string& out, uint32_t cp) {
    const char escape[] = {
        '\\',          'u', kHex[(cp >> 12) & 0xf], kHex[(cp >> 8) & 0xf], kHex[(cp >> 4) & 0xf],
        kHex[cp & 0xf]};
    out.append(escape, sizeof escape);
}

bool continuation(unsigned char byte) {
    return (byte & 0xc0) == 0x80;
}

// The length of the well-formed UTF-8 sequence (RFC 3629) that starts at
// text[at], a byte of 0x80 or above, and its code point; 0 when none starts
// there (a stray continuation byte, an overlong form, a surrogate, a code
// point past U+10FFFF, a sequence cut short).
size_t utf8_sequence(std::string_view text, size_t at, uint32_t* cp) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t length;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;   // no overlong form
        if (lead == 0xed) high = 0x9f;  // no surrogate
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;   // no overlong form
        if (lead == 0xf4) high = 0x8f;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(1) < low || byte(1) > high) return 0;
    uint32_t value = lead & (0xff >> (length + 1));
    for (size_t i = 1; i < length; ++i) {
        if (!continuation(byte(i))) return 0;
        value = (value << 6) | (byte(i) & 0x3f);
    }
    *cp = value;
    return length;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    size_t plain = 0;  // start of the run of bytes that stay as they are
    size_t at = 0;
    const auto flush = [&] { out.append(text.data() + plain, at - plain); };
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x7f) {
            ++at;
            continue;
        }
        if (byte >= 0x80) {
            uint32_t cp = 0;
            const size_t length = utf8_sequence(text, at, &cp);
            if (length != 0 && !(cp >= 0x80 && cp <= 0x9f) && cp != 0x2028 && cp != 0x2029) {
                at += length;
                continue;
            }
            flush();
            if (length == 0) {
                append_byte_escape(out, byte);
                ++at;
            } else {
                append_code_point_escape(out, cp);
                at += length;
            }
            plain = at;
            continue;
        }
        flush();
        switch (byte) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                append_byte_escape(out, byte);
                break;
        }
        plain = ++at;
    }
    flush();
}

std::string escape_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

std::string url_for_log(std::string_view url) {
    const size_t scheme = url.find("://");
    const size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    // The query and the fragment go, and with them anything that looks like
    // user information past the authority.
    const size_t cut = url.find_first_of("?#", authority);
    std::string_view kept = url.substr(0, cut);
    const size_t path = kept.find('/', authority);
    const size_t at = kept.substr(0, path).rfind('@');
    std::string shown;
    if (at != std::string_view::npos && at >= authority) {
        shown.append(kept.substr(0, authority));
        shown.append(kept.substr(at + 1));
    } else {
        shown.append(kept);
    }
    return escape_log_text(shown);
}

std::ostream& operator<<(std::ostream& os, const escaped& value) {
    std::string text;
    append_escaped(text, value.text);
    return os << text;
}

}  // namespace common
