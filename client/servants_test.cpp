#include "client/servants.h"

#include <gtest/gtest.h>

#include <climits>

#include "client/user_agent.h"

namespace {

TEST(Servants, EmptyTablesResolveNothing) {
    ServantTables t;
    EXPECT_FALSE(t.resolve(kServantBootstrap, nullptr, nullptr));
    EXPECT_EQ(t.hostCount(), 0u);
}

// The client's own servants are on the gateway: their URL is the one given,
// byte for byte. An id without a row resolves to nothing and leaves the
// outputs alone.
TEST(Servants, OwnServantsGetTheGatewayUrlAndUnknownIdsNothing) {
    ServantTables t;
    const std::string gateway = "https://gw.example:8443/a b?c=\xC3\xA9";
    t.fill(gateway);
    for (int32_t id : {kServantBootstrap, kServantMediaGateway, kServantTelemetry}) {
        ServantInfo s;
        std::string url;
        ASSERT_TRUE(t.resolve(id, &s, &url)) << id;
        EXPECT_FALSE(s.name.empty()) << id;
        EXPECT_EQ(s.hostKind, kHostKindGateway) << id;
        EXPECT_EQ(url, gateway) << id;
    }
    for (int32_t id : {-1, 18, INT32_MAX}) {
        ServantInfo s{"untouched", 99};
        std::string url = "untouched";
        EXPECT_FALSE(t.resolve(id, &s, &url)) << id;
        EXPECT_EQ(s.name, "untouched");
        EXPECT_EQ(s.hostKind, 99);
        EXPECT_EQ(url, "untouched");
    }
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

// A second init fills the tables again: the same rows, with the gateway URL
// it was given.
TEST(Servants, SecondFillKeepsTheRowsAndTakesTheNewUrl) {
    ServantTables t;
    t.fill("http://gw");
    const size_t servants = t.servantCount();
    t.fill("http://other-gw");
    EXPECT_EQ(t.servantCount(), servants);
    EXPECT_EQ(t.hostCount(), 1u);
    std::string url;
    ASSERT_TRUE(t.resolve(kServantTelemetry, nullptr, &url));
    EXPECT_EQ(url, "http://other-gw");
}

TEST(Servants, UserAgentCarriesTheHostVersion) {
    EXPECT_EQ(hostVersion(), "1.0.0");
    EXPECT_EQ(buildUserAgent(), "vexar_exe&1.0.0&official");
}

}  // namespace
