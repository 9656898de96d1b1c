/*
 * Checks the name table, the release-text parser and the live description. The name cases cover
 * each table row, versions below the oldest row, a major beyond 10 and the largest build. The
 * release cases cover trailing text, missing numbers and an empty text.
 */
#include "client/os_version.h"

#include <gtest/gtest.h>

#include "client/platform.h"

namespace {

TEST(OsVersion, NameTable) {
    const struct {
        OsVersion v;
        const char* name;
    } cases[] = {
        {{10, 0, 0, 19045}, "10"},   {{6, 3, 0, 9600}, "8.1"},    {{6, 2, 0, 9200}, "8"},
        {{6, 1, 1, 7601}, "7"},      {{6, 0, 2, 6002}, "Vista"},  {{5, 2, 2, 3790}, "Server 2003"},
        {{5, 1, 3, 2600}, "XP SP3"}, {{5, 1, 2, 2600}, "XP SP2"}, {{5, 1, 1, 2600}, "XP SP1"},
        {{5, 1, 0, 2600}, "XP"},     {{5, 0, 4, 2195}, "2000"},   {{4, 0, 6, 1381}, "Unknown"},
        {{0, 0, 0, 0}, "Unknown"},   {{11, 0, 0, 0}, "10"},       {{5, 1, 0, 0xFFFFFFFF}, "XP"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(osName(c.v), c.name)
            << c.v.major << "." << c.v.minor << "." << c.v.servicePackMajor << "." << c.v.build;
}

TEST(OsVersion, ReleaseNumbers) {
    const struct {
        const char* release;
        uint32_t n[4];
    } cases[] = {
        {"6.1.0-18-amd64", {6, 1, 0, 18}},
        {"5.15.153.1-microsoft-standard-WSL2", {5, 15, 153, 1}},
        {"6.8", {6, 8, 0, 0}},
        {"", {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        OsVersion v = parseReleaseNumbers(c.release);
        EXPECT_EQ(v.major, c.n[0]) << c.release;
        EXPECT_EQ(v.minor, c.n[1]) << c.release;
        EXPECT_EQ(v.servicePackMajor, c.n[2]) << c.release;
        EXPECT_EQ(v.build, c.n[3]) << c.release;
    }
}

TEST(OsVersion, DescriptionNamesTheSystemAndFourNumbers) {
    std::string d = osDescription();
    // rfind from position 0 only tests for a prefix.
    EXPECT_TRUE(d.rfind("Windows ", 0) == 0 || d.rfind("Linux ", 0) == 0) << d;
    size_t open = d.find(" [");
    ASSERT_NE(open, std::string::npos) << d;
    EXPECT_EQ(d.back(), ']');
    // Counting from " [" means that dots in the release text before it are not counted, so three
    // dots mean four numbers in the brackets.
    EXPECT_EQ(std::count(d.begin() + static_cast<long>(open), d.end(), '.'), 3) << d;
    // A second call must give the same text, because the probe's result is cached.
    EXPECT_EQ(osDescription(), d);
}

}  // namespace
