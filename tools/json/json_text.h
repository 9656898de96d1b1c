// The JSON of the gateway's request records and of velmora-decode: values are
// nlohmann's ordered_json (members keep the order in which they were set),
// written out either on one line (the records) or indented for people
// (velmora-decode), in the tools' own text form:
//
// - Strings are byte strings: one that is valid UTF-8 is written as it is
//   (with the usual escapes, control characters and DEL as \u00XX), one that
//   is not has each byte from 0x80 up written as \u00XX, the code point of the
//   same number, so that encoding the decoded text as Latin-1 gives the bytes
//   back. (nlohmann's own dump refuses such a string.)
// - Doubles are written in their shortest exact form ("2500", "59.94");
//   NaN and the infinities, which JSON numbers cannot hold, as the strings
//   "NaN", "Infinity" and "-Infinity".
// - Indented, an array of plain values stays on one line ("[80, 443]").
#ifndef VELMORA_TOOLS_JSON_JSON_TEXT_H_
#define VELMORA_TOOLS_JSON_JSON_TEXT_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using Json = nlohmann::ordered_json;

// Bytes as a string of lower-case hex digits, two per byte.
Json hexJson(std::string_view bytes);
inline Json hexJson(const std::vector<char>& bytes) {
    return hexJson(std::string_view(bytes.data(), bytes.size()));
}

// A vector of values as a JSON array of their conversions.
template <class T, class Convert>
Json jsonArray(const std::vector<T>& values, Convert convert) {
    Json a = Json::array();
    for (const T& v : values) a.push_back(convert(v));
    return a;
}

// The value on one line, with no spaces.
std::string compactJson(const Json& value);
// The value indented by two spaces per level, arrays of plain values on one
// line, ending without a newline.
std::string prettyJson(const Json& value);

// Appends s to out as a quoted JSON string (the rule at the top).
void appendJsonString(std::string& out, std::string_view s);

// True when s is well-formed UTF-8 (no overlong forms, surrogates or code
// points beyond U+10FFFF).
bool isValidUtf8(std::string_view s);

}  // namespace velmora

#endif  // VELMORA_TOOLS_JSON_JSON_TEXT_H_
