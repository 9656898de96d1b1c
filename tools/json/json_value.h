// A JSON value built in memory and written out at the end, either on one line
// (the gateway's request records) or indented for people (velmora-decode).
//
// Members of an object keep the order in which they were set. Strings are byte
// strings: one that is valid UTF-8 is written as it is (with the usual
// escapes), one that is not has each byte from 0x80 up written as \u00XX, the
// code point of the same number, so that encoding the decoded text as
// Latin-1 gives the bytes back. Doubles are written in their shortest exact
// form; NaN and the infinities, which JSON numbers cannot hold, as the strings
// "NaN", "Infinity" and "-Infinity".
#ifndef VELMORA_TOOLS_JSON_JSON_VALUE_H_
#define VELMORA_TOOLS_JSON_JSON_VALUE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora {

class Json {
  public:
    enum class Kind { kNull, kBool, kInt, kUInt, kDouble, kString, kArray, kObject };

    Json() = default;
    Json(bool v) : kind_(Kind::kBool), int_(v ? 1 : 0) {}
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                            !std::is_same_v<I, char>,
                                        int> = 0>
    Json(I v) {
        if constexpr (std::is_signed_v<I>) {
            kind_ = Kind::kInt;
            int_ = v;
        } else {
            kind_ = Kind::kUInt;
            uint_ = v;
        }
    }
    Json(double v) : kind_(Kind::kDouble), double_(v) {}
    Json(std::string_view s) : kind_(Kind::kString), text_(s) {}
    Json(const std::string& s) : Json(std::string_view(s)) {}
    Json(const char* s) : Json(std::string_view(s)) {}

    static Json array() { return Json(Kind::kArray); }
    static Json object() { return Json(Kind::kObject); }
    // Bytes as lower-case hex digits, two per byte.
    static Json hex(std::string_view bytes);
    static Json hex(const std::vector<char>& bytes) {
        return hex(std::string_view(bytes.data(), bytes.size()));
    }

    Kind kind() const { return kind_; }

    // Appends to an array.
    Json& push(Json v) {
        items_.push_back(std::move(v));
        return *this;
    }
    // Sets a member of an object (appended; keys are not checked for repeats).
    Json& set(std::string_view key, Json v) {
        members_.emplace_back(std::string(key), std::move(v));
        return *this;
    }

    // The value on one line, with no spaces.
    std::string compact() const;
    // The value indented by two spaces per level, arrays of plain values on
    // one line, ending without a newline.
    std::string pretty() const;

  private:
    explicit Json(Kind kind) : kind_(kind) {}
    void write(std::string& out, int indent) const;  // indent < 0: compact

    Kind kind_ = Kind::kNull;
    int64_t int_ = 0;
    uint64_t uint_ = 0;
    double double_ = 0.0;
    std::string text_;
    std::vector<Json> items_;
    std::vector<std::pair<std::string, Json>> members_;
};

// A vector of values as a JSON array of their conversions.
template <class T, class Convert>
Json jsonArray(const std::vector<T>& values, Convert convert) {
    Json a = Json::array();
    for (const T& v : values) a.push(convert(v));
    return a;
}

// Appends s to out as a quoted JSON string (the rules at the top).
void appendJsonString(std::string& out, std::string_view s);

// True when s is well-formed UTF-8 (no overlong forms, surrogates or code
// points beyond U+10FFFF).
bool isValidUtf8(std::string_view s);

}  // namespace velmora

#endif  // VELMORA_TOOLS_JSON_JSON_VALUE_H_
