// Hex text <-> bytes for tests that state wire bytes.
#ifndef VELMORA_COMMON_TESTING_HEX_H_
#define VELMORA_COMMON_TESTING_HEX_H_

#include <string>
#include <string_view>

namespace velmora::testing {

// "0A 00 01 0B" -> the four bytes; anything but hex digits is ignored.
inline std::string FromHex(std::string_view text) {
    std::string out;
    int nibbles = 0;
    unsigned cur = 0;
    for (const char c : text) {
        unsigned v;
        if (c >= '0' && c <= '9') {
            v = unsigned(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            v = unsigned(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            v = unsigned(c - 'a' + 10);
        } else {
            continue;
        }
        cur = (cur << 4) | v;
        if (++nibbles == 2) {
            out.push_back(static_cast<char>(cur));
            nibbles = 0;
            cur = 0;
        }
    }
    return out;
}

// The bytes as "0A 00 01 0B".
inline std::string ToHex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace velmora::testing

#endif  // VELMORA_COMMON_TESTING_HEX_H_
