#include "client/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sys.h"

namespace {

const char* const kNames[] = {"VELMORA_GATEWAY_URL", "VELMORA_CA_FILE",
                              "VELMORA_TIMEOUT_MS",  "VELMORA_REQUEST_TIMEOUT_MS",
                              "VELMORA_KEEP_ALIVE",  "VELMORA_LOG_MAX_BYTES",
                              "VELMORA_PROXY"};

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
    EXPECT_EQ(s.requestTimeoutMs, 600000u);
    EXPECT_EQ(s.replyLimitBytes, 64u * 1024 * 1024);
    EXPECT_TRUE(s.keepAlive);
    EXPECT_EQ(s.logMaxBytes, 20u * 1024 * 1024);
    EXPECT_EQ(s.proxy.mode, tools::network::ProxySettings::Mode::kDirect);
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
    EXPECT_EQ(s.requestTimeoutMs, 2000u);  // twice the time-out, when not set
    EXPECT_FALSE(s.keepAlive);
    EXPECT_EQ(s.logMaxBytes, 0u);
    EXPECT_TRUE(s.refused.empty());

    common::set_environment_variable("VELMORA_TIMEOUT_MS", "300000");
    common::set_environment_variable("VELMORA_KEEP_ALIVE", "1");
    common::set_environment_variable("VELMORA_LOG_MAX_BYTES", "1048576");
    common::set_environment_variable("VELMORA_REQUEST_TIMEOUT_MS", "3600000");
    s = readClientSettings();
    EXPECT_EQ(s.timeoutMs, 300000u);
    EXPECT_EQ(s.requestTimeoutMs, 3600000u);
    EXPECT_TRUE(s.keepAlive);
    EXPECT_EQ(s.logMaxBytes, 1048576u);
    EXPECT_TRUE(s.refused.empty());

    // The request's time may equal the time-out, never be shorter.
    common::set_environment_variable("VELMORA_REQUEST_TIMEOUT_MS", "300000");
    s = readClientSettings();
    EXPECT_EQ(s.requestTimeoutMs, 300000u);
    EXPECT_TRUE(s.refused.empty());
}

// A refused number keeps its default and is named once, in the order the
// log has always given them, in the words of the log's err line.
TEST_F(ClientSettingsTest, RefusedNumbersKeepTheirDefaultsAndSayWhy) {
    common::set_environment_variable("VELMORA_TIMEOUT_MS", "999");
    common::set_environment_variable("VELMORA_KEEP_ALIVE", "2");
    common::set_environment_variable("VELMORA_LOG_MAX_BYTES", "-1");
    common::set_environment_variable("VELMORA_REQUEST_TIMEOUT_MS", "3600001");
    ClientSettings s = readClientSettings();
    EXPECT_EQ(s.timeoutMs, 300000u);
    EXPECT_EQ(s.requestTimeoutMs, 600000u);
    EXPECT_TRUE(s.keepAlive);
    EXPECT_EQ(s.logMaxBytes, 20u * 1024 * 1024);
    EXPECT_EQ(s.refused,
              (std::vector<std::string>{
                  "VELMORA_LOG_MAX_BYTES=-1 is not a whole number of bytes, using 20971520",
                  "VELMORA_TIMEOUT_MS=999 is not a whole number from 1000 to 300000, using 300000",
                  "VELMORA_REQUEST_TIMEOUT_MS=3600001 is not a whole number from 1000 to 3600000, "
                  "using 600000",
                  "VELMORA_KEEP_ALIVE=2 is not 0 or 1, using 1"}));

    // Below the time-out it is refused too; its default follows the time-out.
    common::set_environment_variable("VELMORA_TIMEOUT_MS", "5000");
    common::set_environment_variable("VELMORA_REQUEST_TIMEOUT_MS", "4999");
    common::set_environment_variable("VELMORA_KEEP_ALIVE", "");
    common::set_environment_variable("VELMORA_LOG_MAX_BYTES", "");
    s = readClientSettings();
    EXPECT_EQ(s.requestTimeoutMs, 10000u);
    EXPECT_EQ(s.refused, (std::vector<std::string>{"VELMORA_REQUEST_TIMEOUT_MS=4999 is below "
                                                   "VELMORA_TIMEOUT_MS=5000, using 10000"}));
}

// VELMORA_PROXY: its forms, and refusals that never show a password.
TEST_F(ClientSettingsTest, ProxyForms) {
    using Mode = tools::network::ProxySettings::Mode;
    struct Case {
        const char* text;
        bool taken;
        Mode mode;
        const char* host;
        uint16_t port;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"", true, Mode::kDirect, "", 0, "", ""},
        {"direct", true, Mode::kDirect, "", 0, "", ""},
        {"system", true, Mode::kSystem, "", 0, "", ""},
        {"http://proxy.example:3128", true, Mode::kUrl, "proxy.example", 3128, "", ""},
        {"http://127.0.0.1:8080/", true, Mode::kUrl, "127.0.0.1", 8080, "", ""},
        {"http://[::1]:3128", true, Mode::kUrl, "[::1]", 3128, "", ""},
        {"http://ann:s%40cret:x@10.0.0.1:1", true, Mode::kUrl, "10.0.0.1", 1, "ann", "s@cret:x"},
        {"http://ann@h:2", true, Mode::kUrl, "h", 2, "ann", ""},
        {"https://proxy.example:3128", false, Mode::kDirect, "", 0, "", ""},
        {"http://proxy.example", false, Mode::kDirect, "", 0, "", ""},
        {"http://proxy.example:0", false, Mode::kDirect, "", 0, "", ""},
        {"http://proxy.example:65536", false, Mode::kDirect, "", 0, "", ""},
        {"http://proxy.example:80/path", false, Mode::kDirect, "", 0, "", ""},
        {"http://:pw@h:1", false, Mode::kDirect, "", 0, "", ""},
        {"http://u:p%4@h:1", false, Mode::kDirect, "", 0, "", ""},
        {"proxy.example:3128", false, Mode::kDirect, "", 0, "", ""},
        {"System", false, Mode::kDirect, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        common::set_environment_variable("VELMORA_PROXY", c.text);
        const ClientSettings s = readClientSettings();
        EXPECT_EQ(s.proxy.mode, c.mode);
        EXPECT_EQ(s.proxy.host, c.host);
        EXPECT_EQ(s.proxy.port, c.port);
        EXPECT_EQ(s.proxy.user, c.user);
        EXPECT_EQ(s.proxy.password, c.password);
        EXPECT_EQ(s.refused.size(), c.taken ? 0u : 1u);
    }
    common::set_environment_variable("VELMORA_PROXY", "https://ann:topsecret@proxy.example:3128");
    const ClientSettings s = readClientSettings();
    ASSERT_EQ(s.refused.size(), 1u);
    EXPECT_EQ(s.refused[0],
              "VELMORA_PROXY=https://***@proxy.example:3128 is not direct, system or "
              "http://[user:password@]host:port, using direct");
}

}  // namespace
