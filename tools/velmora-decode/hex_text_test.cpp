#include "hex_text.h"

#include <gtest/gtest.h>

namespace {

TEST(HexText, DigitsInPairsWithWhitespaceAnywhere) {
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"  \n", ""},
        {"00ff7A", std::string("\x00\xff\x7a", 3)},
        {"0 0\tF\r\nf 1 2\n", std::string("\x00\xff\x12", 3)},
    };
    for (const auto& c : cases) {
        const velmora::DecodeResult<std::string> r = velmora::bytesFromHex(c.text);
        ASSERT_TRUE(r.ok) << c.text << ": " << r.error.message;
        EXPECT_EQ(r.value, c.bytes) << c.text;
    }
}

TEST(HexText, ErrorsNameTheCharacter) {
    const struct {
        const char* text;
        size_t offset;
        const char* says;
    } cases[] = {
        {"0a0", 2, "odd number"}, {"0a 0b\n1", 6, "odd number"},
        {"0a 0g", 4, "'g'"},      {"0x0a", 1, "'x'"},
        {"0a,", 2, "','"},        {"0a\x01", 2, "byte 0x01"},
    };
    for (const auto& c : cases) {
        const velmora::DecodeResult<std::string> r = velmora::bytesFromHex(c.text);
        ASSERT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.error.offset, c.offset) << c.text;
        EXPECT_NE(r.error.message.find(c.says), std::string::npos) << r.error.message;
    }
}

}  // namespace
