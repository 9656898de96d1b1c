#include "client/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sys.h"

namespace {

const char* const kNames[] = {"VELMORA_GATEWAY_URL", "VELMORA_CA_FILE", "VELMORA_TIMEOUT_MS",
                              "VELMORA_KEEP_ALIVE", "VELMORA_LOG_MAX_BYTES"};

class ClientSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    static void Clear() {
        for (const char* name : kNames) common::set_environment_variable(name, "");
    }
};

// Absent and empty settings alike give the defaults, and nothing is refused.
TEST_F(ClientSettingsTest, UnsetSettingsGiveTheDefaults) {
    const ClientSettings s = readClientSettings();
    EXPECT_EQ(s.gatewayUrl, kBuiltInGatewayUrl);
    EXPECT_FALSE(s.gatewayUrl.empty());
    EXPECT_EQ(s.caFile, "");
    EXPECT_EQ(s.timeoutMs, 300000u);
    EXPECT_TRUE(s.keepAlive);
    EXPECT_EQ(s.logMaxBytes, 20u * 1024 * 1024);
    EXPECT_TRUE(s.refused.empty());
}

TEST_F(ClientSettingsTest, SetValuesAreTakenUpToTheEdgesOfTheirRanges) {
    common::set_environment_variable("VELMORA_GATEWAY_URL", "https://gw.example:8443");
    common::set_environment_variable("VELMORA_CA_FILE", "/etc/ca.pem");
    common::set_environment_variable("VELMORA_TIMEOUT_MS", "1000");
    common::set_environment_variable("VELMORA_KEEP_ALIVE", "0");
    common::set_environment_variable("VELMORA_LOG_MAX_BYTES", "0");
    ClientSettings s = readClientSettings();
    EXPECT_EQ(s.gatewayUrl, "https://gw.example:8443");
    EXPECT_EQ(s.caFile, "/etc/ca.pem");
    EXPECT_EQ(s.timeoutMs, 1000u);
    EXPECT_FALSE(s.keepAlive);
    EXPECT_EQ(s.logMaxBytes, 0u);
    EXPECT_TRUE(s.refused.empty());

    common::set_environment_variable("VELMORA_TIMEOUT_MS", "300000");
    common::set_environment_variable("VELMORA_KEEP_ALIVE", "1");
    common::set_environment_variable("VELMORA_LOG_MAX_BYTES", "1048576");
    s = readClientSettings();
    EXPECT_EQ(s.timeoutMs, 300000u);
    EXPECT_TRUE(s.keepAlive);
    EXPECT_EQ(s.logMaxBytes, 1048576u);
    EXPECT_TRUE(s.refused.empty());
}

// A refused number keeps its default and is named once, in the order the
// log has always given them, in the words of the log's err line.
TEST_F(ClientSettingsTest, RefusedNumbersKeepTheirDefaultsAndSayWhy) {
    common::set_environment_variable("VELMORA_TIMEOUT_MS", "999");
    common::set_environment_variable("VELMORA_KEEP_ALIVE", "2");
    common::set_environment_variable("VELMORA_LOG_MAX_BYTES", "-1");
    const ClientSettings s = readClientSettings();
    EXPECT_EQ(s.timeoutMs, 300000u);
    EXPECT_TRUE(s.keepAlive);
    EXPECT_EQ(s.logMaxBytes, 20u * 1024 * 1024);
    EXPECT_EQ(s.refused,
              (std::vector<std::string>{
                  "VELMORA_LOG_MAX_BYTES=-1 is not a whole number of bytes, using 20971520",
                  "VELMORA_TIMEOUT_MS=999 is not a whole number from 1000 to 300000, using 300000",
                  "VELMORA_KEEP_ALIVE=2 is not 0 or 1, using 1"}));
}

}  // namespace
