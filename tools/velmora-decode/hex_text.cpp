#include "hex_text.h"

#include <cstdio>
#include <utility>

namespace velmora {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

DecodeResult<std::string> bytesFromHex(std::string_view text) {
    DecodeResult<std::string> result;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    int high = -1;
    size_t highAt = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (isSpace(c)) continue;
        const int v = hexValue(c);
        if (v < 0) {
            char shown[16];
            const unsigned char u = static_cast<unsigned char>(c);
            if (u >= 0x20 && u < 0x7F) {
                std::snprintf(shown, sizeof shown, "'%c'", c);
            } else {
                std::snprintf(shown, sizeof shown, "byte 0x%02x", u);
            }
            result.error = {std::string("expected a hex digit or whitespace, found ") + shown, i};
            return result;
        }
        if (high < 0) {
            high = v;
            highAt = i;
        } else {
            bytes += static_cast<char>(high << 4 | v);
            high = -1;
        }
    }
    if (high >= 0) {
        result.error = {"odd number of hex digits: this last digit has no pair", highAt};
        return result;
    }
    result.value = std::move(bytes);
    result.ok = true;
    return result;
}

}  // namespace velmora
