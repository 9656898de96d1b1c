#include "client/settings.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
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

// The record, then the environment, then the default, one setting at a time:
// a setting the record leaves unset comes from the environment, and an
// environment value the record replaces is not reported.
TEST_F(ClientSettingsTest, TheRecordComesBeforeTheEnvironment) {
    common::set_environment_variable("VELMORA_GATEWAY_URL", "http://env.example");
    common::set_environment_variable("VELMORA_TIMEOUT_MS", "999");  // refused, and replaced
    common::set_environment_variable("VELMORA_KEEP_ALIVE", "2");    // refused, and kept
    common::set_environment_variable("VELMORA_PROXY", "system");
    VelmoraOptions o;
    std::vector<std::string> refusals;
    ClientSettings s = readClientSettings(o, &refusals);
    EXPECT_TRUE(refusals.empty());
    EXPECT_EQ(s.gatewayUrl, "http://env.example");
    EXPECT_EQ(s.proxy.mode, tools::network::ProxySettings::Mode::kSystem);
    EXPECT_EQ(s.refused.size(), 2u);
    EXPECT_EQ(s.logLevel, kVelmoraLogDebug);
    EXPECT_TRUE(s.logToStdout);
    EXPECT_TRUE(s.logToFile);
    EXPECT_EQ(s.logDir, "");

    int sinkContext = 0;
    const auto sink = [](void*, int32_t, const char*, uint32_t) {};
    o.gatewayUrl = "HTTPS://u:p@gw.example:8443/a?b";
    o.caFile = "";
    o.timeoutMs = 2000;
    o.keepAlive = 0;
    o.proxyMode = kVelmoraProxyHttp;
    o.proxyHost = "::1";
    o.proxyPort = 3128;
    o.proxyUser = "ann@home";
    o.proxyPassword = "p:w@";
    o.replyLimitBytes = 1024;
    o.logDir = "logs";
    o.logMaxBytes = 0;
    o.logLevel = kVelmoraLogError;
    o.logToStdout = 0;
    o.logToFile = 0;
    o.logSink = sink;
    o.logSinkContext = &sinkContext;
    s = readClientSettings(o, &refusals);
    EXPECT_TRUE(refusals.empty()) << refusals.front();
    EXPECT_EQ(s.gatewayUrl, "HTTPS://u:p@gw.example:8443/a?b");
    EXPECT_EQ(s.timeoutMs, 2000u);
    EXPECT_EQ(s.requestTimeoutMs, 4000u);  // twice the record's time-out
    EXPECT_FALSE(s.keepAlive);
    EXPECT_EQ(s.proxy.mode, tools::network::ProxySettings::Mode::kUrl);
    EXPECT_EQ(s.proxy.host, "[::1]");
    EXPECT_EQ(s.proxy.port, 3128);
    EXPECT_EQ(s.proxy.user, "ann@home");
    EXPECT_EQ(s.proxy.password, "p:w@");
    EXPECT_EQ(s.replyLimitBytes, 1024u);
    EXPECT_EQ(s.logDir, "logs");
    EXPECT_EQ(s.logMaxBytes, 0u);
    EXPECT_EQ(s.logLevel, kVelmoraLogError);
    EXPECT_FALSE(s.logToStdout);
    EXPECT_FALSE(s.logToFile);
    EXPECT_EQ(s.logSink, static_cast<VelmoraLogSink>(sink));
    EXPECT_EQ(s.logSinkContext, &sinkContext);
    // Only the keep-alive note is left: the record replaced the others.
    EXPECT_EQ(s.refused, std::vector<std::string>{});
    o.keepAlive = kVelmoraNotSet;
    s = readClientSettings(o, &refusals);
    EXPECT_EQ(s.refused, std::vector<std::string>{"VELMORA_KEEP_ALIVE=2 is not 0 or 1, using 1"});
}

// Every value out of range is refused, each named with its range; a value
// the record does not set is never refused.
TEST_F(ClientSettingsTest, TheRecordsRefusals) {
    const struct {
        const char* name;
        void (*set)(VelmoraOptions&);
        const char* refusal;
    } cases[] = {
        {"scheme", [](VelmoraOptions& o) { o.gatewayUrl = "ftp://a:b@gw/x?t=1"; },
         "gatewayUrl=ftp://gw/x is not an http:// or https:// URL with a host"},
        {"no host", [](VelmoraOptions& o) { o.gatewayUrl = "http://:80/"; },
         "gatewayUrl=http://:80/ is not an http:// or https:// URL with a host"},
        {"blank", [](VelmoraOptions& o) { o.gatewayUrl = "http://gw /"; },
         "gatewayUrl=http://gw / is not an http:// or https:// URL with a host"},
        {"line break", [](VelmoraOptions& o) { o.gatewayUrl = "http://gw/\r\nX: y"; },
         "gatewayUrl=http://gw/\\r\\nX: y is not an http:// or https:// URL with a host"},
        {"time-out", [](VelmoraOptions& o) { o.timeoutMs = 999; },
         "timeoutMs=999 is not from 1000 to 300000"},
        {"time-out, negative", [](VelmoraOptions& o) { o.timeoutMs = -2; },
         "timeoutMs=-2 is not from 1000 to 300000"},
        {"request time", [](VelmoraOptions& o) { o.requestTimeoutMs = 3600001; },
         "requestTimeoutMs=3600001 is not from 1000 to 3600000"},
        {"request time below the time-out",
         [](VelmoraOptions& o) {
             o.timeoutMs = 5000;
             o.requestTimeoutMs = 4999;
         },
         "requestTimeoutMs=4999 is below the time-out, 5000"},
        {"keep-alive", [](VelmoraOptions& o) { o.keepAlive = 2; }, "keepAlive=2 is not 0 or 1"},
        {"proxy mode", [](VelmoraOptions& o) { o.proxyMode = 3; },
         "proxyMode=3 is not from 0 to 2"},
        {"proxy fields without the mode", [](VelmoraOptions& o) { o.proxyPort = 80; },
         "proxyHost, proxyPort, proxyUser and proxyPassword are for proxyMode=2, and proxyMode "
         "is not set"},
        {"proxy fields for another mode",
         [](VelmoraOptions& o) {
             o.proxyMode = kVelmoraProxySystem;
             o.proxyHost = "h";
         },
         "proxyHost, proxyPort, proxyUser and proxyPassword are for proxyMode=2, not 1"},
        {"proxy without a port",
         [](VelmoraOptions& o) {
             o.proxyMode = kVelmoraProxyHttp;
             o.proxyHost = "h";
         },
         "proxyMode=2 needs proxyHost and proxyPort"},
        {"proxy host",
         [](VelmoraOptions& o) {
             o.proxyMode = kVelmoraProxyHttp;
             o.proxyHost = "h\r\nx";
             o.proxyPort = 1;
         },
         "proxyHost=h\\r\\nx is not a host name, an IPv4 address or an IPv6 address"},
        {"proxy port",
         [](VelmoraOptions& o) {
             o.proxyMode = kVelmoraProxyHttp;
             o.proxyHost = "h";
             o.proxyPort = 65536;
         },
         "proxyPort=65536 is not from 1 to 65535"},
        {"proxy user with a colon",
         [](VelmoraOptions& o) {
             o.proxyMode = kVelmoraProxyHttp;
             o.proxyHost = "h";
             o.proxyPort = 1;
             o.proxyUser = "a:b";
         },
         "proxyUser holds a ':', which Basic authentication cannot carry"},
        {"proxy password without a user",
         [](VelmoraOptions& o) {
             o.proxyMode = kVelmoraProxyHttp;
             o.proxyHost = "h";
             o.proxyPort = 1;
             o.proxyPassword = "secret";
         },
         "proxyPassword is set without proxyUser"},
        {"reply limit", [](VelmoraOptions& o) { o.replyLimitBytes = 1023; },
         "replyLimitBytes=1023 is not from 1024 to 1073741824"},
        {"log size", [](VelmoraOptions& o) { o.logMaxBytes = -5; },
         "logMaxBytes=-5 is not 0 or more"},
        {"log level", [](VelmoraOptions& o) { o.logLevel = 5; }, "logLevel=5 is not from 0 to 4"},
        {"standard output", [](VelmoraOptions& o) { o.logToStdout = 2; },
         "logToStdout=2 is not 0 or 1"},
        {"log file", [](VelmoraOptions& o) { o.logToFile = -3; }, "logToFile=-3 is not 0 or 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmoraOptions o;
        c.set(o);
        std::vector<std::string> refusals;
        readClientSettings(o, &refusals);
        EXPECT_EQ(refusals, std::vector<std::string>{c.refusal});
    }
    // A text longer than a host text may be.
    const std::string huge(kVelmoraMaxTextBytes + 1, 'x');
    VelmoraOptions o;
    o.caFile = huge.c_str();
    std::vector<std::string> refusals;
    readClientSettings(o, &refusals);
    EXPECT_EQ(refusals, std::vector<std::string>{"caFile is over 1048576 bytes"});
}

// A host built with an older header hands a shorter record: its fields are
// read, the later ones are not set. A size the library cannot take is
// refused.
TEST_F(ClientSettingsTest, RecordsOfOtherSizes) {
    VelmoraOptions full;
    full.timeoutMs = 2000;
    full.logLevel = kVelmoraLogError;
    VelmoraOptions copy;
    std::string refusal;
    ASSERT_TRUE(copyOptions(&full, &copy, &refusal));
    EXPECT_EQ(copy.timeoutMs, 2000);
    EXPECT_EQ(copy.logLevel, kVelmoraLogError);

    // Cut inside logLevel: it, and what follows, are not read.
    unsigned char older[sizeof(VelmoraOptions)];
    std::memset(older, 0xab, sizeof older);  // what an older host's memory holds past its record
    std::memcpy(older, &full, sizeof full);
    const uint32_t size = offsetof(VelmoraOptions, logLevel) + 2;
    std::memcpy(older, &size, sizeof size);
    std::memset(older + size, 0xab, sizeof older - size);
    ASSERT_TRUE(copyOptions(reinterpret_cast<const VelmoraOptions*>(older), &copy, &refusal));
    EXPECT_EQ(copy.size, size);
    EXPECT_EQ(copy.timeoutMs, 2000);
    EXPECT_EQ(copy.logLevel, kVelmoraNotSet);
    EXPECT_EQ(copy.logSink, nullptr);

    for (uint32_t bad : {0u, 3u, static_cast<uint32_t>(sizeof(VelmoraOptions) + 1)}) {
        SCOPED_TRACE(bad);
        VelmoraOptions o;
        o.size = bad;
        EXPECT_FALSE(copyOptions(&o, &copy, &refusal));
        EXPECT_EQ(refusal.rfind("the options record's size " + std::to_string(bad) +
                                    " is not from 4 to " + std::to_string(sizeof(VelmoraOptions)),
                                0),
                  0u)
            << refusal;
    }
    EXPECT_FALSE(copyOptions(nullptr, &copy, &refusal));
    EXPECT_EQ(refusal, "the options record is null");
    VelmoraOptions fresh;
    fresh.timeoutMs = 1;
    velmoraOptionsInit(&fresh);
    EXPECT_EQ(fresh.size, sizeof(VelmoraOptions));
    EXPECT_EQ(fresh.timeoutMs, kVelmoraNotSet);
}

}  // namespace
