#include "netmod/proxy_list.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/testing/hex.h"

namespace tafNetMod {
namespace {

constexpr auto Hex = [](std::string_view text) { return velmora::testing::ToHex(text); };

template <class T>
std::string Encode(const T& value) {
    BlockBuffer b;
    Pack p(b);
    value.marshal(p);
    EXPECT_FALSE(p.error());
    return std::string(b.data(), b.size());
}

template <class T>
T Decode(const std::string& frame, bool* read_error = nullptr) {
    T msg;
    uint16_t code = 0;
    UnpackMessage(frame, msg, code, read_error);
    EXPECT_EQ(code, 200);
    return msg;
}

StreamGroupID Group(uint8_t b1, uint8_t b2, uint16_t s1, uint64_t id, uint32_t w, uint16_t s2) {
    StreamGroupID g;
    g.byte1 = b1;
    g.byte2 = b2;
    g.short1 = s1;
    g.id64 = id;
    g.word1 = w;
    g.short2 = s2;
    return g;
}

SlaveProxyInfo Proxy(uint32_t ip, std::vector<uint16_t> a, std::vector<uint16_t> b = {},
                     std::map<uint8_t, uint32_t> m = {}) {
    SlaveProxyInfo p;
    p.ip = ip;
    p.portsA = std::move(a);
    p.portsB = std::move(b);
    p.addrMap = std::move(m);
    return p;
}

TEST(Records, WireSizes) {
    EXPECT_EQ(Encode(PresenterLiveParam{}).size(), 11u);
    EXPECT_EQ(Encode(FuzzyQueryKey{}).size(), 17u);
    EXPECT_EQ(Encode(StreamGroupID{}).size(), 18u);
    EXPECT_EQ(Encode(SlaveProxyInfo{}).size(), 16u);
    EXPECT_EQ(Encode(CdnGroupID{}).size(), 6u);
    EXPECT_EQ(Encode(PCDNGetProxyListReq{}).size(), 46u);
    EXPECT_EQ(PackMessage(PCDNGetProxyListReq{}, kUriCdnProxyListReq).size(), 56u);
    EXPECT_EQ(Encode(PPresenterGetProxyListReq{}).size(), 51u);
    EXPECT_EQ(Encode(PAudienceGetProxyListReq{}).size(), 51u);
}

TEST(Records, NestedBytesInWireOrder) {
    EXPECT_EQ(Hex(Encode(Group(1, 2, 0x0304, 0x0506070809101112, 0x13141516, 0x1718))),
              "01 02 04 03 12 11 10 09 08 07 06 05 16 15 14 13 18 17");
    EXPECT_EQ(Hex(Encode(Proxy(0x020111C0, {80}, {}, {{7, 9}}))),
              "C0 11 01 02 01 00 00 00 50 00 00 00 00 00 01 00 00 00 07 09 00 00 00");
    CdnGroupID cdn;
    cdn.name = "s";
    cdn.code = 420;
    cdn.kind = 3;
    cdn.text = "not sent";
    EXPECT_EQ(Hex(Encode(cdn)), "01 00 73 A4 01 03 00");
    FuzzyQueryKey key;
    key.sid = 2;
    key.param.flag = true;
    key.param.code1 = 420;
    key.param.code2 = 520;
    key.param.extra = 1;
    EXPECT_EQ(Hex(Encode(key)), "02 00 00 00 00 00 00 00 01 A4 01 08 02 01 00 00 00");
}

TEST(Records, StreamGroupIdText) {
    StreamGroupID g = Group(1, 2, 3, 4, 5, 6);
    EXPECT_EQ(g.Text(), "1-2-3-4-5-6");
    g.id64 = 7;  // once set, the text stays
    EXPECT_EQ(g.Text(), "1-2-3-4-5-6");
    EXPECT_EQ(Group(255, 0, 65535, UINT64_MAX, UINT32_MAX, 0).Text(),
              "255-0-65535-18446744073709551615-4294967295-0");
}

TEST(Records, StreamGroupKeysOrderByWireBytes) {
    // short1 0x0100 goes out as 00 01 and sorts before 0x0001 (01 00).
    EXPECT_LT(Group(0, 0, 0x0100, 0, 0, 0), Group(0, 0, 0x0001, 0, 0, 0));
    EXPECT_LT(Group(0, 9, 0, 0, 0, 0), Group(1, 0, 0, 0, 0, 0));
    EXPECT_LT(Group(1, 0, 0, 0x0200, 0, 0), Group(1, 0, 0, 0x0001, 0, 0));
    EXPECT_FALSE(Group(1, 2, 3, 4, 5, 6) < Group(1, 2, 3, 4, 5, 6));

    CurrentProxyInfo info;
    info.proxies[Group(0, 0, 0x0001, 0, 0, 0)] = {Proxy(1, {})};
    info.proxies[Group(0, 0, 0x0100, 0, 0, 0)] = {};
    const std::string bytes = Encode(info);
    EXPECT_EQ(Hex(bytes.substr(0, 8)), "02 00 00 00 00 00 00 01");
    // The text is not part of the key.
    StreamGroupID same = Group(0, 0, 0x0001, 0, 0, 0);
    same.text = "other";
    EXPECT_EQ(info.proxies.count(same), 1u);
}

PPresenterGetProxyListRsp SamplePresenterRsp() {
    PPresenterGetProxyListRsp r;
    r.uid = 77;
    StreamAllocateInfo a;
    a.streamGroupId = Group(1, 2, 3, 4, 5, 6);
    a.videoProxyInfos = {Proxy(0x0201A8C0, {8000, 8001}, {9000}, {{1, 0x0100007F}})};
    a.extra = "x";
    r.allocations = {a, StreamAllocateInfo{}};
    r.clientAppId = 66;
    r.clientType = 1;
    r.sendTime = 123;
    r.userArea = 4;
    r.videoGroupId = 5;
    r.rspByte = 6;
    r.rspShort = 7;
    r.result = 8;
    r.proxyType = 9;
    r.rspWord = 10;
    return r;
}

PAudienceGetProxyListRsp SampleAudienceRsp() {
    PAudienceGetProxyListRsp r;
    r.uid = 88;
    StreamAllocateInfo a;
    a.streamGroupId = Group(9, 8, 7, 6, 5, 4);
    a.videoProxyInfos = {Proxy(0x0201A8C0, {80}), Proxy(0x04030201, {}, {443})};
    r.allocationsByStream["s1"] = {a};
    r.allocationsByStream["s0"] = {};
    r.clientAppId = 110;
    r.clientType = 101;
    r.sendTime = 1;
    r.userArea = 2;
    r.videoGroupId = 3;
    r.result = 0;
    r.proxyType = 2;
    return r;
}

TEST(Replies, RoundTrip) {
    const PPresenterGetProxyListRsp p = SamplePresenterRsp();
    bool read_error = true;
    EXPECT_EQ(
        Decode<PPresenterGetProxyListRsp>(PackMessage(p, kUriPresenterProxyListRsp), &read_error),
        p);
    EXPECT_FALSE(read_error);
    const PAudienceGetProxyListRsp a = SampleAudienceRsp();
    EXPECT_EQ(
        Decode<PAudienceGetProxyListRsp>(PackMessage(a, kUriAudienceProxyListRsp), &read_error), a);
    EXPECT_FALSE(read_error);
}

TEST(Replies, AudienceMapBytes) {
    PAudienceGetProxyListRsp r;
    r.allocationsByStream["b"] = {};
    r.allocationsByStream["a"] = {StreamAllocateInfo{}};
    const std::string body = Encode(r);
    // uid, count 2, "a" with one element (18 + 4 + 2 bytes), "b" with none, 35 bytes of numbers.
    EXPECT_EQ(body.size(), 8u + 4 + (3 + 4 + 24) + (3 + 4) + 35);
    EXPECT_EQ(Hex(body.substr(8, 11)), "02 00 00 00 01 00 61 01 00 00 00");
    EXPECT_EQ(Hex(body.substr(43, 7)), "01 00 62 00 00 00 00");
}

TEST(Replies, BodyThatStopsAfterUid) {
    std::string frame = PackMessage(SamplePresenterRsp(), kUriPresenterProxyListRsp);
    frame.resize(10 + 8);
    bool read_error = false;
    const auto r = Decode<PPresenterGetProxyListRsp>(frame, &read_error);
    EXPECT_TRUE(read_error);
    EXPECT_EQ(r.uid, 77u);
    EXPECT_TRUE(r.allocations.empty());
    PPresenterGetProxyListRsp expected;
    expected.uid = 77;
    EXPECT_EQ(r, expected);

    std::string audience = PackMessage(SampleAudienceRsp(), kUriAudienceProxyListRsp);
    audience.resize(10 + 8);
    const auto a = Decode<PAudienceGetProxyListRsp>(audience, &read_error);
    EXPECT_TRUE(read_error);
    EXPECT_EQ(a.uid, 88u);
    EXPECT_TRUE(a.allocationsByStream.empty());
    EXPECT_EQ(a.clientAppId, 0u);
}

TEST(Replies, EveryTruncationDecodesWithoutHarm) {
    const std::string full = PackMessage(SampleAudienceRsp(), kUriAudienceProxyListRsp);
    for (size_t n = 0; n < full.size(); ++n) {
        PAudienceGetProxyListRsp r;
        uint16_t code = 0;
        bool read_error = false;
        UnpackMessage(std::string_view(full).substr(0, n), r, code, &read_error);
        EXPECT_TRUE(read_error) << n;
    }
}

TEST(Replies, DottedQuadOfWireBytes) {
    const std::string data = "\xC0\xA8\x01\x02";
    Unpack up(data.data(), data.size());
    EXPECT_EQ(DottedQuad(up.PopU32()), "192.168.1.2");
    EXPECT_EQ(DottedQuad(0), "0.0.0.0");
    EXPECT_EQ(DottedQuad(0xFFFFFFFF), "255.255.255.255");
}

TEST(Replies, LogLines) {
    const std::vector<std::string> presenter = {
        "PPresenterGetProxyListRsp uid:77, clientAppId:66, clientType:1, sendTime:123, "
        "userArea:4, videoGroupId:5, result:8, proxyType:9, ",
        "streamGroupId:1-2-3-4-5-6, ",
        "streamGroupId:0-0-0-0-0-0, ",
    };
    EXPECT_EQ(ProxyListRspLogLines(SamplePresenterRsp()), presenter);

    const std::vector<std::string> audience = {
        "PAudienceGetProxyListRsp uid:88, clientAppId:110, clientType:101, sendTime:1, "
        "userArea:2, videoGroupId:3, result:0, proxyType:2, ",
        "streamName:s0, ",
        "streamName:s1, ",
        "streamGroupId:9-8-7-6-5-4, videoProxyInfos size:2 ",
        "ip:192.168.1.2, ",
        "ip:1.2.3.4, ",
    };
    EXPECT_EQ(ProxyListRspLogLines(SampleAudienceRsp()), audience);
}

TEST(RateCodes, Tables) {
    const struct {
        uint32_t codeRate;
        uint16_t bitrate;
        uint16_t alt;
    } cases[] = {
        {2000, 420, 520},
        {8000, 480, 580},
        {8100, 1081, 4081},
        {10000, 1100, 4100},
        {2550, 0, 2},
        {0, 0, 2},
        {100, 401, 501},
        {1, 0, 2},
        {4294968, 0, 2},                        // 4294968000 wraps to 704: not a multiple
        {4294900, 1000 + 42949, 4000 + 42949},  // 4294900000 stays below 2^32
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BitrateCode(c.codeRate), c.bitrate) << c.codeRate;
        EXPECT_EQ(AltRateCode(c.codeRate), c.alt) << c.codeRate;
    }
    const struct {
        uint32_t rate;
        uint16_t code;
    } cdn[] = {{2000000, 420}, {10000000, 1100}, {8000000, 480}, {2000, 0}, {0, 0}, {150000, 0}};
    for (const auto& c : cdn) EXPECT_EQ(CdnBitrateCode(c.rate), c.code) << c.rate;
}

TEST(RateCodes, ClientTypeOf) {
    const struct {
        uint32_t appId;
        uint32_t type;
    } cases[] = {{66, 0}, {67, 0}, {110, 101}, {111, 101}, {0, 0}, {68, 0}, {112, 0}};
    for (const auto& c : cases) EXPECT_EQ(ClientTypeOf(c.appId), c.type) << c.appId;
}

PPresenterGetProxyListReq SamplePresenterReq() {
    PPresenterGetProxyListReq p;
    p.uid = 1;
    p.liveParams.resize(2);
    p.liveParams[1].kind = 41;
    p.currentProxyInfo.proxies[Group(1, 2, 3, 4, 5, 6)] = {Proxy(1, {2}, {3}, {{4, 5}})};
    p.text1 = "t1";
    p.text2 = "t2";
    return p;
}

PAudienceGetProxyListReq SampleAudienceReq() {
    PAudienceGetProxyListReq a;
    a.streamNames = {"a", "b"};
    a.fuzzyKeys.resize(2);
    a.fuzzyKeys[0].param.flag = true;
    a.currentProxyInfo = SamplePresenterReq().currentProxyInfo;
    a.tailByte = 3;
    return a;
}

PCDNGetProxyListReq SampleCdnReq() {
    PCDNGetProxyListReq c;
    c.cdnGroups.resize(1);
    c.cdnGroups[0].name = "n";
    CdnGroupID k1;
    k1.name = "b";
    CdnGroupID k2;
    k2.name = "a";
    k2.code = 5;
    c.currentCdnProxyInfo.proxies[k1] = {Proxy(7, {})};
    c.currentCdnProxyInfo.proxies[k2] = {};
    c.imsi = 99;
    return c;
}

TEST(Requests, RoundTrip) {
    const PPresenterGetProxyListReq p = SamplePresenterReq();
    EXPECT_EQ(Decode<PPresenterGetProxyListReq>(PackMessage(p, kUriPresenterProxyListReq)), p);
    const PAudienceGetProxyListReq a = SampleAudienceReq();
    EXPECT_EQ(Decode<PAudienceGetProxyListReq>(PackMessage(a, kUriAudienceProxyListReq)), a);
    const PCDNGetProxyListReq c = SampleCdnReq();
    EXPECT_EQ(Decode<PCDNGetProxyListReq>(PackMessage(c, kUriCdnProxyListReq)), c);
}

// The comparison looks at every wire field: a message read whole from bytes
// that differ from the original's encoding in one bit never compares equal to
// it. (A length flipped beyond the bytes left may read back the same message,
// with the read error set: a string's length, say, takes the rest.)
template <class Msg>
void ExpectEveryFlippedBitDiffers(const char* what, const Msg& original, uint32_t uri) {
    SCOPED_TRACE(what);
    const std::string frame = PackMessage(original, uri);
    ASSERT_EQ(Decode<Msg>(frame), original);
    for (size_t i = 10; i < frame.size(); ++i) {
        // The low bit: a bool's byte reads back as the other value.
        std::string changed = frame;
        changed[i] = static_cast<char>(changed[i] ^ 1);
        Msg m;
        uint16_t code = 0;
        bool read_error = false;
        UnpackMessage(changed, m, code, &read_error);
        if (!read_error) {
            EXPECT_FALSE(m == original) << "byte " << i;
        }
    }
}

TEST(Comparison, EveryWireFieldCounts) {
    ExpectEveryFlippedBitDiffers("presenter request", SamplePresenterReq(),
                                 kUriPresenterProxyListReq);
    ExpectEveryFlippedBitDiffers("audience request", SampleAudienceReq(), kUriAudienceProxyListReq);
    ExpectEveryFlippedBitDiffers("cdn request", SampleCdnReq(), kUriCdnProxyListReq);
    ExpectEveryFlippedBitDiffers("presenter reply", SamplePresenterRsp(),
                                 kUriPresenterProxyListRsp);
    ExpectEveryFlippedBitDiffers("audience reply", SampleAudienceRsp(), kUriAudienceProxyListRsp);
}

}  // namespace
}  // namespace tafNetMod
