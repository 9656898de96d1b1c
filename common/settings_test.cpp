#include "common/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sys.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#endif

namespace {

constexpr char kName[] = "VELMORA_SETTINGS_TEST";

TEST(SettingsTest, ReadsWhatTheProcessEnvironmentHolds) {
    std::string value;
    EXPECT_FALSE(common::read_setting("VELMORA_SETTINGS_TEST_NEVER_SET", &value));
    common::set_environment_variable(kName, "https://gw.example:8443/a b");
    ASSERT_TRUE(common::read_setting(kName, &value));
    EXPECT_EQ(value, "https://gw.example:8443/a b");
    common::set_environment_variable(kName, "");
    ASSERT_TRUE(common::read_setting(kName, &value));
    EXPECT_EQ(value, "");
    const std::string longText(5000, 'x');  // beyond any first guess of the size
    common::set_environment_variable(kName, longText);
    ASSERT_TRUE(common::read_setting(kName, &value));
    EXPECT_EQ(value, longText);
}

TEST(SettingsTest, NumericSettingTakesOnlyWholeNumbersInRange) {
    struct Case {
        const char* text;
        uint64_t expected;
        bool rejected;
    };
    const std::vector<Case> cases = {
        {"", 300000, false},
        {"1000", 1000, false},
        {"300000", 300000, false},
        {"45000", 45000, false},
        {"0999", 300000, true},
        {"01000", 1000, false},
        {"999", 300000, true},
        {"300001", 300000, true},
        {"-5000", 300000, true},
        {" 5000", 300000, true},
        {"5000ms", 300000, true},
        {"5e3", 300000, true},
        {"99999999999999999999999", 300000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        common::set_environment_variable(kName, c.text);
        std::string rejected = "stale";
        EXPECT_EQ(common::numeric_setting(kName, 1000, 300000, 300000, &rejected), c.expected);
        EXPECT_EQ(rejected, c.rejected ? c.text : "");
    }
    EXPECT_EQ(common::numeric_setting("VELMORA_SETTINGS_TEST_NEVER_SET", 1, 9, 7, nullptr), 7u);
}

#ifdef _WIN32
// A host that sets a variable through the Windows API before init is heard,
// although the C runtime's copy of the environment never sees it.
TEST(SettingsTest, WindowsReadsTheProcessEnvironmentNotTheRuntimeCopy) {
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMORA_SETTINGS_TEST_W", L"caf\u00e9"));
    std::string value;
    ASSERT_TRUE(common::read_setting("VELMORA_SETTINGS_TEST_W", &value));
    EXPECT_EQ(value, "caf\xc3\xa9");
    EXPECT_EQ(std::getenv("VELMORA_SETTINGS_TEST_W"), nullptr);
}
#endif

}  // namespace
