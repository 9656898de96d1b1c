#include "json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using velmora::compactJson;
using velmora::Json;

std::string Quoted(const std::string& s) {
    return compactJson(Json(s));
}

TEST(JsonText, StringsEscapeControlsAndKeepValidUtf8) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\n\nr\rt\t", R"("q\"b\\n\nr\rt\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
        {"\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80", "\"\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80\""},
        // Not UTF-8: every byte from 0x80 up as its own code point.
        {"\xff", R"("\u00ff")"},
        {"\xc3\xa9\xc3", R"("\u00c3\u00a9\u00c3")"},            // cut short
        {"\xc0\xaf", R"("\u00c0\u00af")"},                      // overlong
        {"\xe0\x80\xaf", R"("\u00e0\u0080\u00af")"},            // overlong
        {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},            // surrogate
        {"\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},  // beyond U+10FFFF
        {"a\x80", R"("a\u0080")"},                              // lone continuation
    };
    for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.out);
}

TEST(JsonText, EveryByteStringReadsBack) {
    // As JSON, and back to the bytes: as UTF-8 when it was, else as Latin-1.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (const std::string& s : {all, std::string("\xe6\xbc\xa2\x01\"")}) {
        const std::string text = nlohmann::json::parse(Quoted(s)).get<std::string>();
        if (velmora::isValidUtf8(s)) {
            EXPECT_EQ(text, s);
            continue;
        }
        std::string latin1;
        for (size_t i = 0; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) {
                latin1 += static_cast<char>(c);
            } else {
                ASSERT_TRUE(c == 0xC2 || c == 0xC3);
                latin1 += static_cast<char>(((c & 0x03) << 6) | (text[++i] & 0x3F));
            }
        }
        EXPECT_EQ(latin1, s);
    }
}

TEST(JsonText, NumbersAreExact) {
    const struct {
        Json value;
        const char* out;
    } cases[] = {
        {Json(int64_t{INT64_MIN}), "-9223372036854775808"},
        {Json(uint64_t{UINT64_MAX}), "18446744073709551615"},
        {Json(uint8_t{200}), "200"},
        {Json(int8_t{-1}), "-1"},
        {Json(59.94), "59.94"},
        {Json(2500.0), "2500"},
        {Json(1234567.0), "1234567"},
        {Json(0.1), "0.1"},
        {Json(-0.0), "-0"},
        {Json(1e300), "1e+300"},
        {Json(std::numeric_limits<double>::denorm_min()), "5e-324"},
        {Json(std::nan("")), R"("NaN")"},
        {Json(-std::numeric_limits<double>::infinity()), R"("-Infinity")"},
        {Json(true), "true"},
        {Json(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(compactJson(c.value), c.out);
}

TEST(JsonText, CompactAndIndentedForms) {
    // Members in the order they were set, not sorted.
    const Json v = Json::object({{"a", Json::array({1, 2})},
                                 {"", Json::object()},
                                 {"list", Json::array({Json::object({{"k", "v"}})})},
                                 {"none", Json::array()}});
    EXPECT_EQ(compactJson(v), R"({"a":[1,2],"":{},"list":[{"k":"v"}],"none":[]})");
    // Keys are byte strings too.
    EXPECT_EQ(compactJson(Json::object({{"\xff", 1}})), R"({"\u00ff":1})");
    EXPECT_EQ(velmora::prettyJson(v),
              "{\n"
              "  \"a\": [1, 2],\n"
              "  \"\": {},\n"
              "  \"list\": [\n"
              "    {\n"
              "      \"k\": \"v\"\n"
              "    }\n"
              "  ],\n"
              "  \"none\": []\n"
              "}");
}

}  // namespace
