/*
 * Checks the request builders byte by byte and field by field, and checks the reply logger's
 * output file. Builder tests run under FixedTickTest, which swaps the tick source for FixedTick so
 * that every sendTime is 0x11223344 and the frames are reproducible. Each case starts from
 * Params() and changes what it tests. Decode reads a frame back so most checks compare decoded
 * fields. The log test binds a file logger to a channel, logs a reply and counts the lines
 * written.
 */
#include "client/proxy_list_client.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/logger.h"
#include "common/sys.h"
#include "common/testing/hex.h"
#include "common/testing/temp_dir.h"

namespace tafNetMod {
namespace {

constexpr auto Hex = [](std::string_view text) { return velmora::testing::ToHex(text); };

// Fails the test through EXPECT_EQ when the frame's status code is not 200 (the C8 00 in the frame
// headers below), but still returns the decoded message.
template <class T>
T Decode(const std::string& frame) {
    T msg;
    uint16_t code = 0;
    UnpackMessage(frame, msg, code);
    EXPECT_EQ(code, 200);
    return msg;
}

uint32_t FixedTick() {
    return 0x11223344;
}

class FixedTickTest : public ::testing::Test {
  protected:
    // Every builder reads common::tick_count(), so fixing it makes sendTime 0x11223344, seen as 44
    // 33 22 11 in the little-endian frames. TearDown clears the override again with nullptr.
    void SetUp() override { common::set_tick_source_for_testing(FixedTick); }
    void TearDown() override { common::set_tick_source_for_testing(nullptr); }
};

VpListParams Params() {
    VpListParams p;
    p.appId = 0x1234;
    p.codeRate = 2000;
    p.myUid = 0x0102030405060708;
    p.sid = 9;
    p.imsi = 10;
    // useCase 4 makes the presenter request carry only the bitrate entry, and it reaches the
    // audience request's tailByte as 04.
    p.useCase = 4;
    p.presenterClientType = 5;
    p.presenterText1 = "ab";
    return p;
}

using Builders = FixedTickTest;

TEST_F(Builders, PresenterFrameBytes) {
    std::string frame;
    ASSERT_TRUE(BuildPresenterProxyListReq(Params(), frame));
    // appIdByte 0x34 is appId 0x1234's low byte, and the live parameter's A4 01 is code 420 from
    // codeRate 2000.
    EXPECT_EQ(Hex(frame),
              "4A 00 00 00 02 15 08 00 C8 00 "                 // length 74, URI 0x81502, 200
              "08 07 06 05 04 03 02 01 01 "                    // uid, requestFlag
              "01 00 00 00 00 A4 01 09 00 00 00 00 00 00 00 "  // one live parameter
              "00 00 00 00 "                                   // current proxies
              "34 34 12 00 00 05 00 00 00 00 00 00 00 "        // appIdByte, appId, type, zero
              "44 33 22 11 81 C3 C9 01 "                       // sendTime, fixedId
              "0A 00 00 00 00 00 00 00 00 "                    // imsi, tailByte
              "02 00 61 62 00 00");                            // text1, text2
}

TEST_F(Builders, PresenterLiveParamsByUseCase) {
    struct Entry {
        uint8_t kind;
        uint16_t code;
    };
    const struct {
        int32_t useCase;
        bool liveFlag;
        std::vector<Entry> entries;
    } cases[] = {
        {0, false, {{0, 420}, {32, 1}}}, {0, true, {{0, 420}, {32, 55}}}, {4, true, {{0, 420}}},
        {1, false, {{41, 1}}},           {1, true, {{41, 55}}},           {2, false, {{32, 1}}},
        {-1, true, {{32, 55}}},
    };
    // Each row gives useCase, liveFlag and the expected entries in order. The rows for -1 and 2
    // show that any value other than 0, 1 and 4 gets only the kind-32 live entry.
    for (const auto& c : cases) {
        VpListParams p = Params();
        p.useCase = c.useCase;
        p.liveFlag = c.liveFlag;
        std::string frame;
        ASSERT_TRUE(BuildPresenterProxyListReq(p, frame));
        const auto req = Decode<PPresenterGetProxyListReq>(frame);
        ASSERT_EQ(req.liveParams.size(), c.entries.size()) << c.useCase;
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(req.liveParams[i].kind, c.entries[i].kind) << c.useCase;
            EXPECT_EQ(req.liveParams[i].code, c.entries[i].code) << c.useCase;
            EXPECT_EQ(req.liveParams[i].sid, 9u);
        }
        // The presenter request sends tailByte 0 whatever useCase is.
        EXPECT_EQ(req.tailByte, 0);
        EXPECT_EQ(req.requestFlag, 1);
        EXPECT_EQ(req.fixedId, kProxyListFixedId);
        EXPECT_EQ(req.sendTime, 0x11223344u);
        EXPECT_EQ(req.clientType, 5u);
        EXPECT_EQ(req.text1, "ab");
        EXPECT_TRUE(req.currentProxyInfo.proxies.empty());
    }
}

TEST_F(Builders, AudienceByStreamNames) {
    const struct {
        std::vector<std::string> names;
        std::vector<std::string> sent;
        size_t keys;
    } cases[] = {
        {{}, {}, 1},
        {{"", ""}, {}, 1},
        {{"a", "", "bc"}, {"a", "bc"}, 2},
        {{"x"}, {"x"}, 1},
    };
    // The rows pair input names with the names expected on the wire and the key count. No names,
    // or only empty ones, still send one key.
    for (const auto& c : cases) {
        VpListParams p = Params();
        p.appId = 110;
        p.useCase = 0x1FF;  // only the low byte is sent
        // is265 true is sent as flag false.
        p.is265 = true;
        std::string frame;
        ASSERT_TRUE(BuildAudienceProxyListReq(p, c.names, frame));
        EXPECT_EQ(FrameUri(frame), kUriAudienceProxyListReq);
        const auto req = Decode<PAudienceGetProxyListReq>(frame);
        EXPECT_EQ(req.streamNames, c.sent);
        ASSERT_EQ(req.fuzzyKeys.size(), c.keys);
        for (const auto& key : req.fuzzyKeys) {
            EXPECT_EQ(key.sid, 9u);
            EXPECT_FALSE(key.param.flag);
            EXPECT_EQ(key.param.code1, 420);
            // codeRate 2000 gives code1 420 and code2 520.
            EXPECT_EQ(key.param.code2, 520);
            EXPECT_EQ(key.param.extra, 0u);
        }
        EXPECT_EQ(req.uid, 0x0102030405060708u);
        EXPECT_EQ(req.requestFlag, 1);
        EXPECT_EQ(req.appIdByte, 110);
        EXPECT_EQ(req.clientAppId, 110u);
        // clientType comes from ClientTypeOf(110), not from presenterClientType.
        EXPECT_EQ(req.clientType, 101u);
        EXPECT_EQ(req.sendTime, 0x11223344u);
        EXPECT_EQ(req.fixedId, kProxyListFixedId);
        EXPECT_EQ(req.imsi, 10u);
        EXPECT_EQ(req.tailByte, 0xFF);
    }
}

TEST_F(Builders, AudienceNoNameFrameBytes) {
    VpListParams p = Params();
    p.appId = 66;
    // appId 66 shows as 42 in both appId fields, and the final 04 is Params()'s useCase 4 sent as
    // tailByte.
    p.codeRate = 0;
    std::string frame;
    ASSERT_TRUE(BuildAudienceProxyListReq(p, {}, frame));
    EXPECT_EQ(Hex(frame),
              "4E 00 00 00 02 17 08 00 C8 00 "
              "08 07 06 05 04 03 02 01 01 "
              "00 00 00 00 "                                                     // no names
              "01 00 00 00 09 00 00 00 00 00 00 00 01 00 00 02 00 00 00 00 00 "  // one key
              "00 00 00 00 "
              "42 42 00 00 00 00 00 00 00 00 00 00 00 "
              "44 33 22 11 81 C3 C9 01 "
              "0A 00 00 00 00 00 00 00 04");
}

TEST_F(Builders, CdnRequest) {
    std::string frame;
    ASSERT_TRUE(BuildCdnProxyListReq("stream", 2000000, 42, frame));
    // Only the header is compared here: length 0x44 (68), the CDN URI and status 200.
    EXPECT_EQ(Hex(frame.substr(0, 10)), "44 00 00 00 23 58 02 00 C8 00");
    const auto req = Decode<PCDNGetProxyListReq>(frame);
    ASSERT_EQ(req.cdnGroups.size(), 1u);
    EXPECT_EQ(req.cdnGroups[0].name, "stream");
    // Rate 2000000 gives code 420 here, while rate 2000 below gives 0.
    EXPECT_EQ(req.cdnGroups[0].code, 420);
    EXPECT_EQ(req.cdnGroups[0].kind, 0);
    EXPECT_EQ(req.uid, 42u);
    EXPECT_EQ(req.requestFlag, 1);
    EXPECT_TRUE(req.currentCdnProxyInfo.proxies.empty());
    EXPECT_EQ(req.appIdByte, 99);
    EXPECT_EQ(req.clientAppId, 0u);
    EXPECT_EQ(req.clientType, 0u);
    EXPECT_EQ(req.zeroWord, 0u);
    EXPECT_EQ(req.sendTime, 0x11223344u);
    EXPECT_EQ(req.fixedId, 0u);
    EXPECT_EQ(req.imsi, 0u);

    ASSERT_TRUE(BuildCdnProxyListReq("", 2000, 1, frame));
    const auto empty = Decode<PCDNGetProxyListReq>(frame);
    ASSERT_EQ(empty.cdnGroups.size(), 1u);
    EXPECT_EQ(empty.cdnGroups[0].name, "");
    EXPECT_EQ(empty.cdnGroups[0].code, 0);
}

// A text too long for its u16 count goes out empty; the builder says so.
TEST_F(Builders, OverlongTextIsReported) {
    VpListParams p = Params();
    p.presenterText2 = std::string(70000, 't');
    std::string frame;
    // 70000 bytes exceed the u16 count, so text2 goes out empty while text1 keeps "ab".
    EXPECT_FALSE(BuildPresenterProxyListReq(p, frame));
    const auto req = Decode<PPresenterGetProxyListReq>(frame);
    EXPECT_EQ(req.text1, "ab");
    EXPECT_EQ(req.text2, "");

    EXPECT_FALSE(BuildAudienceProxyListReq(Params(), {"ok", std::string(65536, 'n')}, frame));
    EXPECT_EQ(Decode<PAudienceGetProxyListReq>(frame).streamNames,
              (std::vector<std::string>{"ok", ""}));
    // 65536 is the first length that fails and 65535 the last that passes.
    EXPECT_FALSE(BuildCdnProxyListReq(std::string(65536, 'n'), 0, 0, frame));
    EXPECT_TRUE(BuildCdnProxyListReq(std::string(65535, 'n'), 0, 0, frame));
}

TEST(ReplyLog, WritesOneInfoLinePerItem) {
    PPresenterGetProxyListRsp rsp;
    rsp.uid = 77;
    rsp.allocations.resize(2);
    rsp.allocations[0].streamGroupId.byte1 = 1;
    rsp.allocations[0].streamGroupId.id64 = 4;
    velmora::testing::TempDir dir("velmora_proxy_list_log");
    const std::string path = (dir / "httpVelmora.log").string();
    // The logger writes to a temporary file, and binding the channel inside the block sends
    // LogProxyListRsp's lines to it.
    auto log = std::make_shared<common::logger>(path, 0);
    common::log_channel channel;
    channel.set(log);
    {
        common::log_binding bind(&channel);
        LogProxyListRsp(rsp);
    }
    // The file is read only after the binding ends, the channel is cleared and the logger is shut
    // down.
    channel.set(nullptr);
    log->shutdown();
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_NE(line.find("]inf "), std::string::npos) << line;
    EXPECT_NE(lines[1].find("]inf streamGroupId:1-0-0-4-0-0, \r"), std::string::npos);
}

}  // namespace
}  // namespace tafNetMod
