#include "network/http_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tools::network::HttpTarget;
using tools::network::ParseHttpTarget;

// Where a request to the URL goes, or why it goes nowhere: both backends
// send to what this gives.
TEST(HttpTargetTest, UrlTable) {
    struct Case {
        std::string url;
        unsigned long error;  // 0: it parses
        bool https;
        std::string host;
        uint16_t port;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8088", 0, false, "127.0.0.1", 8088, "/"},
        {"http://gw.example/", 0, false, "gw.example", 80, "/"},
        {"HTTPS://Gw.Example/gw/a?x=1&y=%20#part", 0, true, "Gw.Example", 443, "/gw/a?x=1&y=%20"},
        {"http://gw.example?x=1", 0, false, "gw.example", 80, "/?x=1"},
        {"http://user:pass:word@gw.example:81/p", 0, false, "gw.example", 81, "/p"},
        {"http://[::1]:8080/v6", 0, false, "[::1]", 8080, "/v6"},
        {"https://[::1]/v6", 0, true, "[::1]", 443, "/v6"},
        {"http://gw.example:/p", 0, false, "gw.example", 80, "/p"},
        {"http://gw.example:65535/p", 0, false, "gw.example", 65535, "/p"},
        {"ftp://gw.example/x", 12006, false, "", 0, ""},
        {"file:///etc/hosts", 12006, false, "", 0, ""},
        {"no url at all", 12005, false, "", 0, ""},
        {"http:/gw.example/", 12005, false, "", 0, ""},
        {"http://", 12005, false, "", 0, ""},
        {"http://:80/", 12005, false, "", 0, ""},
        {"http://gw.example:0/", 12005, false, "", 0, ""},
        {"http://gw.example:65536/", 12005, false, "", 0, ""},
        {"http://gw.example:8a/", 12005, false, "", 0, ""},
        {"http://gw example/", 12005, false, "", 0, ""},
        {"http://gw.example/a b", 12005, false, "", 0, ""},
        {"http://gw.example/a\r\nX: y", 12005, false, "", 0, ""},
        {"http://[::1/", 12005, false, "", 0, ""},
        {"http://" + std::string(255, 'h') + "/", 0, false, std::string(255, 'h'), 80, "/"},
        {"http://" + std::string(256, 'h') + "/", 122, false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        HttpTarget target;
        unsigned long error = 99;
        EXPECT_EQ(ParseHttpTarget(c.url, &target, &error), c.error == 0);
        EXPECT_EQ(error, c.error);
        if (c.error != 0) continue;
        EXPECT_EQ(target.https, c.https);
        EXPECT_EQ(target.host, c.host);
        EXPECT_EQ(target.port, c.port);
        EXPECT_EQ(target.path, c.path);
    }
}

// A request marked secure goes over TLS to port 443 whatever its http URL
// names; an https URL keeps its own port.
TEST(HttpTargetTest, MarkedSecure) {
    HttpTarget http, https;
    unsigned long error = 0;
    ASSERT_TRUE(ParseHttpTarget("http://gw.example:8088/", &http, &error));
    ASSERT_TRUE(ParseHttpTarget("https://gw.example:8443/", &https, &error));
    EXPECT_FALSE(http.Secure(false));
    EXPECT_EQ(http.Port(false), 8088);
    EXPECT_TRUE(http.Secure(true));
    EXPECT_EQ(http.Port(true), 443);
    EXPECT_TRUE(https.Secure(false));
    EXPECT_EQ(https.Port(true), 8443);
}

TEST(HttpTargetTest, BasicCredentials) {
    EXPECT_EQ(tools::network::BasicCredentials("Aladdin", "open sesame"),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(tools::network::BasicCredentials("a", ""), "Basic YTo=");
}

}  // namespace
