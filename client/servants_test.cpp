#include "client/servants.h"

#include <gtest/gtest.h>

#include "client/user_agent.h"

namespace {

TEST(Servants, EmptyTablesResolveNothing) {
    ServantTables t;
    EXPECT_FALSE(t.resolve(2, nullptr, nullptr));
    EXPECT_EQ(t.hostCount(), 0u);
}

TEST(Servants, OwnServantsResolveToTheGatewayByteForByte) {
    ServantTables t;
    t.fill("http://gw.example");
    const struct {
        int32_t id;
        const char* name;
    } cases[] = {{2, "bootstrap"}, {13, "mediagateway"}, {16, "telemetry"}};
    for (const auto& c : cases) {
        ServantInfo s;
        std::string url;
        ASSERT_TRUE(t.resolve(c.id, &s, &url)) << c.id;
        EXPECT_EQ(s.name, c.name);
        EXPECT_EQ(s.hostKind, 8);
        EXPECT_EQ(url, "http://gw.example");
    }
    EXPECT_EQ(t.servantCount(), 18u);
    EXPECT_FALSE(t.resolve(18, nullptr, nullptr));
}

TEST(Servants, HostKindWithoutRowGetsAnEmptyRowThatStays) {
    ServantTables t;
    t.fill("http://gw");
    EXPECT_FALSE(t.hasHostRow(1));
    ServantInfo s;
    std::string url = "x";
    ASSERT_TRUE(t.resolve(0, &s, &url));
    EXPECT_EQ(s.name, "userprofileui");
    EXPECT_EQ(url, "");
    EXPECT_TRUE(t.hasHostRow(1));
    EXPECT_EQ(t.hostCount(), 2u);
}

TEST(Servants, SecondFillKeepsTheSameRows) {
    ServantTables t;
    t.fill("http://gw");
    t.fill("http://gw");
    EXPECT_EQ(t.servantCount(), 18u);
    EXPECT_EQ(t.hostCount(), 1u);
}

TEST(Servants, UserAgentCarriesTheHostVersion) {
    EXPECT_EQ(hostVersion(), "1.0.0");
    EXPECT_EQ(buildUserAgent(), "vexar_exe&1.0.0&official");
}

}  // namespace
