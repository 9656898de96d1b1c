#include "common/log_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

TEST(LogText, EscapesWhatCouldBreakOrDisguiseALine) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text, a \\ and C:\\logs", "plain text, a \\ and C:\\logs"},
        {"a\r\n[2026-03-05 07:08:09 004][pid:1     ][tid:1     ]inf forged",
         "a\\r\\n[2026-03-05 07:08:09 004][pid:1     ][tid:1     ]inf forged"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0bell\x07"
                     "del\x7f"
                     "esc\x1b",
                     17),
         "nul\\x00bell\\x07del\\x7fesc\\x1b"},
        // Well-formed UTF-8 stays: two, three and four bytes.
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        // C1 controls (NEL) and the Unicode line and paragraph separators.
        {"a\xc2\x85"
         "b\xe2\x80\xa8"
         "c\xe2\x80\xa9",
         "a\\u0085b\\u2028c\\u2029"},
        {"\xc2\x9f\xc2\xa0", "\\u009f\xc2\xa0"},
        // Not UTF-8: each byte that belongs to no well-formed sequence.
        {"\xff\xfe", "\\xff\\xfe"},
        {"\x80"
         "a",
         "\\x80a"},                                    // a stray continuation byte
        {"\xc3", "\\xc3"},                             // cut short at the end
        {"\xc3(", "\\xc3("},                           // cut short by an ASCII byte
        {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},           // overlong, three bytes
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        {"\xe2\x82\r", "\\xe2\\x82\\r"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::escape_log_text(c.in), c.out) << c.in;
        std::ostringstream os;
        os << "[" << common::escaped(c.in) << "]";
        EXPECT_EQ(os.str(), "[" + c.out + "]");
    }
}

TEST(LogText, UrlsLoseTheirUserInformationAndQuery) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://127.0.0.1:8088", "http://127.0.0.1:8088"},
        {"https://user:secret@gw.example:8443/a/b?token=abc#frag", "https://gw.example:8443/a/b"},
        {"http://user@gw.example", "http://gw.example"},
        {"http://a:b@c@gw.example/x", "http://gw.example/x"},
        {"http://gw.example/p@th?q=1", "http://gw.example/p@th"},  // an '@' in the path stays
        {"http://gw.example?u:p@x", "http://gw.example"},
        {"http://gw.example#u:p@x", "http://gw.example"},
        {"http://[::1]:80/", "http://[::1]:80/"},
        {"u:p@gw.example/x?y", "gw.example/x"},  // no scheme
        {"http://gw.example/\r\nforged", "http://gw.example/\\r\\nforged"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(common::url_for_log(c.in), c.out) << c.in;
}

}  // namespace
