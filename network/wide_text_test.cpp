/*
 * Checks both conversions against tables of named cases, each traced through SCOPED_TRACE so that
 * a failing row names itself. The rows cover empty input, pure ASCII (the copied run alone), text
 * that leaves the ASCII run or starts outside it, and invalid input that must become U+FFFD.
 */
#include "network/wide_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tools::network::Utf8ToWide;
using tools::network::WideToUtf8;

namespace {

// U+00E9, U+4E2D and U+1F600 as wide text, whatever the width of wchar_t.
std::wstring Wide(std::u32string_view codePoints) {
    // Builds the expected wide text without the converters, splitting code points past U+FFFF into
    // pairs only where wchar_t has 16 bits.
    std::wstring out;
    for (char32_t cp : codePoints) {
        if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
            out.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
    }
    return out;
}

}  // namespace

TEST(WideText, Utf8ToWideTable) {
    struct Case {
        const char* name;
        std::string utf8;
        std::wstring wide;
    };
    // Each invalid row yields one U+FFFD for its bad sequence; the cut E4 B8 at the end is one
    // replacement, not two.
    const std::vector<Case> cases = {
        {"empty", "", L""},
        {"ascii", "http://127.0.0.1:8088/x?a=1", L"http://127.0.0.1:8088/x?a=1"},
        {"ascii then others", "caf\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80!",
         Wide(U"caf\u00E9 \u4E2D\U0001F600!")},
        {"others first",
         "\xC3\xA9"
         "abc",
         Wide(U"\u00E9abc")},
        {"bad lead byte",
         "ab\xFF"
         "c",
         Wide(U"ab\uFFFDc")},
        {"cut sequence at the end", "ab\xE4\xB8", Wide(U"ab\uFFFD")},
        {"overlong form", "a\xC0\xAF", Wide(U"a\uFFFD")},
        {"encoded surrogate",
         "a\xED\xA0\x80"
         "b",
         Wide(U"a\uFFFDb")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
    }
}

TEST(WideText, WideToUtf8Table) {
    struct Case {
        const char* name;
        std::wstring wide;
        std::string utf8;
    };
    // A surrogate is not allowed as a universal character name in a literal, so it is pushed in as
    // a raw unit.
    std::wstring loneSurrogate = L"a";
    loneSurrogate.push_back(static_cast<wchar_t>(0xD800));
    loneSurrogate += L"b";
    const std::vector<Case> cases = {
        {"empty", L"", ""},
        {"ascii", L"Kv-Guid: 0f4c\r\n", "Kv-Guid: 0f4c\r\n"},
        {"ascii then others", Wide(U"caf\u00E9 \u4E2D\U0001F600!"),
         "caf\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80!"},
        {"others first", Wide(U"\u00E9abc"),
         "\xC3\xA9"
         "abc"},
        {"lone surrogate", loneSurrogate,
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
    }
}
