/*
 * Tests for decodeProxyListReply on replies encoded with the client's own writers. The helpers
 * build inner lists (SlaveProxy, Allocation, PresenterList, AudienceList) and wrap them in a
 * GetInfoFromVGRsp and a reply packet (Rsp, Reply). ReplyWith, Value and ValueOfText instead build
 * a packet around any attribute map. The tests check decoded fields for both list kinds, which
 * replies decode and with what kind and return code, and the message and offset of each failure.
 * They also check that truncated or changed bytes never crash, and find expected offsets by
 * searching the reply for the encoded bytes at fault (MapStart, OffsetOf).
 */
#include "velmora/proxy_list_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/wup_packet.h"
#include "messages/kova.h"
#include "netmod/proxy_list.h"

namespace {

using taf::JceWriter;
using velmora::ProxyListKind;

// Defaults give a proxy with no portsB and no addrMap.
tafNetMod::SlaveProxyInfo SlaveProxy(uint32_t ip, std::vector<uint16_t> a,
                                     std::vector<uint16_t> b = {},
                                     std::map<uint8_t, uint32_t> more = {}) {
    tafNetMod::SlaveProxyInfo p;
    p.ip = ip;
    p.portsA = std::move(a);
    p.portsB = std::move(b);
    p.addrMap = std::move(more);
    return p;
}

// Only byte1, short1, id64 and short2 are set, so an id's text reads "1-0-3-<id64>-0-6" in the
// tests below.
tafNetMod::StreamAllocateInfo Allocation(uint64_t id64, std::vector<tafNetMod::SlaveProxyInfo> p,
                                         std::string extra = {}) {
    tafNetMod::StreamAllocateInfo a;
    a.streamGroupId.byte1 = 1;
    a.streamGroupId.short1 = 3;
    a.streamGroupId.id64 = id64;
    a.streamGroupId.short2 = 6;
    a.videoProxyInfos = std::move(p);
    a.extra = std::move(extra);
    return a;
}

// 192.0.2.10 and 198.51.100.7 as their wire words (first octet in the low byte).
constexpr uint32_t kIpA = 0x0A0200C0;
constexpr uint32_t kIpB = 0x076433C6;

// Each head field but result gets a distinct value, so a field copied from the wrong place shows
// up.
std::string PresenterList() {
    tafNetMod::PPresenterGetProxyListRsp r;
    r.uid = 10001;
    r.allocations = {Allocation(1001, {SlaveProxy(kIpA, {80, 443}, {8080}, {{2, kIpB}})}, "x")};
    r.clientAppId = 66;
    r.clientType = 1;
    r.sendTime = 123;
    r.userArea = 4;
    r.videoGroupId = 5;
    r.result = 0;
    r.proxyType = 9;
    return tafNetMod::PackMessage(r, tafNetMod::kUriPresenterProxyListRsp);
}

// result 7 is non-zero and is only copied into the reply, not taken as a failure.
std::string AudienceList(
    std::map<std::string, std::vector<tafNetMod::StreamAllocateInfo>> streams) {
    tafNetMod::PAudienceGetProxyListRsp r;
    r.uid = 20002;
    r.allocationsByStream = std::move(streams);
    r.clientAppId = 110;
    r.clientType = 101;
    r.result = 7;
    return tafNetMod::PackMessage(r, tafNetMod::kUriAudienceProxyListRsp);
}

// lUid, ServerId, iUri and sProtoName are all set so Presenter can check each one.
KOVA::GetInfoFromVGRsp Rsp(const std::string& msg) {
    KOVA::GetInfoFromVGRsp rsp;
    rsp.lUid = 10001;
    rsp.ServerId = 1;
    rsp.sMsg.assign(msg.begin(), msg.end());
    rsp.iUri = 5;
    rsp.sProtoName = "zq";
    return rsp;
}

// seq becomes the reply's request id.
std::string Reply(int32_t seq, int32_t ret, const std::string& msg) {
    return taf::WupPacket::encodeReply("mediagateway", "GetInfoFromVG", seq, ret, Rsp(msg));
}

// A reply packet whose attribute map holds exactly the given entries.
std::string ReplyWith(const taf::JceAttributeMap& attributes, int32_t seq = 9) {
    taf::WupPacket p;
    p.ServantName = "mediagateway";
    p.FuncName = "GetInfoFromVG";
    p.iSeq = seq;
    // mData replaces the whole attribute map, so any entry, including the return code, can be left
    // out.
    p.mData = attributes;
    std::string out;
    p.encodePacket(out);
    return out;
}

template <class T>
taf::JceBytes Value(const T& v) {
    JceWriter w;
    w.write(v, 0);
    return taf::JceBytes(w.data(), w.data() + w.size());
}

taf::JceBytes ValueOfText(std::string_view s) {
    // Used to give the return code a string where an int32 is read.
    JceWriter w;
    w.write(s, 0);
    return taf::JceBytes(w.data(), w.data() + w.size());
}

// The GetInfoFromVGRsp value with sMsg sent element by element (the List form).
taf::JceBytes RspWithListFormMsg(const std::string& msg) {
    // Written by hand: the struct at tag 0 with lUid at tag 0, sMsg at tag 2 as a List of int8
    // after its count, and sProtoName at tag 4. The decoder must copy such an sMsg, so its Piece
    // is inexact.
    JceWriter w;
    w.writeHead(taf::JceType::StructOpen, 0);
    w.write(int64_t{10001}, 0);
    w.writeHead(taf::JceType::List, 2);
    w.write(static_cast<int32_t>(msg.size()), 0);
    for (char c : msg) w.write(static_cast<int8_t>(c), 0);
    w.write(std::string_view("zq"), 4);
    w.writeHead(taf::JceType::StructClose, 0);
    return taf::JceBytes(w.data(), w.data() + w.size());
}

// Where the attribute map (vBody) starts in a reply.
size_t MapStart(const std::string& body) {
    taf::WupPacket p;
    p.decodePacket(body);
    // The first place the attribute map's bytes occur in the reply.
    return body.find(std::string(p.vBody.data(), p.vBody.size()));
}

size_t OffsetOf(const std::string& body, const std::string& part) {
    const size_t at = body.find(part);
    // A part that is not found fails the test, and npos is returned.
    EXPECT_NE(at, std::string::npos);
    return at;
}

velmora::DecodeResult<velmora::ProxyListReply> Decode(const std::string& body) {
    return velmora::decodeProxyListReply(body.data(), body.size());
}

TEST(ProxyListReply, Presenter) {
    const auto r = Decode(Reply(3, 0, PresenterList()));
    ASSERT_TRUE(r) << r.error.message;
    const velmora::ProxyListReply& v = r.value;
    EXPECT_EQ(v.returnCode, 0);
    EXPECT_EQ(v.requestId, 3);
    EXPECT_EQ(v.lUid, 10001);
    EXPECT_EQ(v.ServerId, 1);
    EXPECT_EQ(v.iUri, 5);
    EXPECT_EQ(v.sProtoName, "zq");
    EXPECT_EQ(v.kind, ProxyListKind::kPresenter);
    EXPECT_EQ(v.uid, 10001u);
    EXPECT_EQ(v.clientAppId, 66u);
    EXPECT_EQ(v.clientType, 1u);
    EXPECT_EQ(v.sendTime, 123u);
    EXPECT_EQ(v.userArea, 4u);
    EXPECT_EQ(v.videoGroupId, 5u);
    EXPECT_EQ(v.proxyType, 9u);
    ASSERT_EQ(v.streams.size(), 1u);
    EXPECT_EQ(v.streams[0].streamName, "");
    ASSERT_EQ(v.streams[0].allocations.size(), 1u);
    const velmora::StreamAllocation& group = v.streams[0].allocations[0];
    EXPECT_EQ(group.streamGroupId.text, "1-0-3-1001-0-6");
    EXPECT_EQ(group.streamGroupId.id64, 1001u);
    EXPECT_EQ(group.streamGroupId.short2, 6);
    EXPECT_EQ(group.extra, "x");
    ASSERT_EQ(group.videoProxyInfos.size(), 1u);
    const velmora::Proxy& proxy = group.videoProxyInfos[0];
    EXPECT_EQ(proxy.ip, "192.0.2.10");
    EXPECT_EQ(proxy.portsA, (std::vector<uint16_t>{80, 443}));
    EXPECT_EQ(proxy.portsB, (std::vector<uint16_t>{8080}));
    EXPECT_EQ(proxy.addrMap, (std::map<uint8_t, std::string>{{2, "198.51.100.7"}}));
}

TEST(ProxyListReply, AudienceStreamsInNameOrder) {
    // Given out of name order; decoded streams come back as stream-a, stream-b, stream-c, and
    // stream-c stays listed though it has no groups.
    const std::string list = AudienceList({
        {"stream-b", {Allocation(7, {SlaveProxy(kIpB, {1935})})}},
        {"stream-a",
         {Allocation(5, {SlaveProxy(kIpA, {80}), SlaveProxy(kIpB, {}, {443})}), Allocation(6, {})}},
        {"stream-c", {}},
    });
    const auto r = Decode(Reply(12, 0, list));
    ASSERT_TRUE(r) << r.error.message;
    EXPECT_EQ(r.value.kind, ProxyListKind::kAudience);
    EXPECT_EQ(r.value.requestId, 12);
    EXPECT_EQ(r.value.uid, 20002u);
    EXPECT_EQ(r.value.clientType, 101u);
    EXPECT_EQ(r.value.result, 7u);
    ASSERT_EQ(r.value.streams.size(), 3u);
    const auto& a = r.value.streams[0];
    EXPECT_EQ(a.streamName, "stream-a");
    ASSERT_EQ(a.allocations.size(), 2u);
    EXPECT_EQ(a.allocations[0].streamGroupId.text, "1-0-3-5-0-6");
    ASSERT_EQ(a.allocations[0].videoProxyInfos.size(), 2u);
    EXPECT_EQ(a.allocations[0].videoProxyInfos[0].ip, "192.0.2.10");
    EXPECT_EQ(a.allocations[0].videoProxyInfos[1].ip, "198.51.100.7");
    EXPECT_EQ(a.allocations[0].videoProxyInfos[1].portsB, (std::vector<uint16_t>{443}));
    EXPECT_TRUE(a.allocations[1].videoProxyInfos.empty());
    EXPECT_EQ(r.value.streams[1].streamName, "stream-b");
    EXPECT_EQ(r.value.streams[1].allocations[0].videoProxyInfos[0].portsA,
              (std::vector<uint16_t>{1935}));
    EXPECT_EQ(r.value.streams[2].streamName, "stream-c");
    EXPECT_TRUE(r.value.streams[2].allocations.empty());
}

// Replies that decode, and what they decode to.
TEST(ProxyListReply, ReplyKindsAndReturnCodes) {
    // Only the return code, -3: accepted because a failed call may omit tRsp.
    taf::JceAttributeMap codeOnly;
    codeOnly[""]["int32"] = Value(int32_t{-3});
    taf::JceAttributeMap wildcard;
    wildcard[""]["int32"] = Value(int32_t{0});
    // A "?" type name for tRsp still decodes as the result.
    wildcard["tRsp"]["?"] = Value(Rsp(PresenterList()));
    taf::JceAttributeMap listForm;
    listForm[""]["int32"] = Value(int32_t{0});
    // sMsg in the List form still gives a presenter list, its Piece being a copy.
    listForm["tRsp"]["KOVA.GetInfoFromVGRsp"] = RspWithListFormMsg(PresenterList());

    const struct {
        const char* name;
        std::string body;
        int32_t returnCode;
        ProxyListKind kind;
        size_t streams;
    } cases[] = {
        {"empty audience list", Reply(1, 0, AudienceList({})), 0, ProxyListKind::kAudience, 0},
        {"empty sMsg", Reply(1, 0, ""), 0, ProxyListKind::kNone, 0},
        {"unknown inner uri", Reply(1, 0, std::string("\x0A\0\0\0\x02\x15\x08\0\xC8\0", 10)), 0,
         ProxyListKind::kNone, 0},
        {"error code with a result", Reply(1, -5, ""), -5, ProxyListKind::kNone, 0},
        {"error code with a list", Reply(1, 2, PresenterList()), 2, ProxyListKind::kPresenter, 1},
        {"error code alone", ReplyWith(codeOnly), -3, ProxyListKind::kNone, 0},
        {"wildcard type name", ReplyWith(wildcard), 0, ProxyListKind::kPresenter, 1},
        {"sMsg in the List form", ReplyWith(listForm), 0, ProxyListKind::kPresenter, 1},
    };
    // Every case must decode; for kind kNone the head must stay at its defaults, checked through
    // uid.
    for (const auto& c : cases) {
        const auto r = Decode(c.body);
        ASSERT_TRUE(r) << c.name << ": " << r.error.message;
        EXPECT_EQ(r.value.returnCode, c.returnCode) << c.name;
        EXPECT_EQ(r.value.kind, c.kind) << c.name;
        EXPECT_EQ(r.value.streams.size(), c.streams) << c.name;
        if (c.kind == ProxyListKind::kNone) {
            EXPECT_EQ(r.value.uid, 0u) << c.name;
        }
    }
}

// Replies that do not decode: the message says what was expected, the offset
// where in the given bytes decoding stopped.
TEST(ProxyListReply, Errors) {
    // A good presenter reply, changed in one place per case below.
    const std::string good = Reply(4, 0, PresenterList());

    std::string shortInner = PresenterList();
    // The first byte is then set to the new size, so the length check passes and the failure is
    // the short list, placed at the end of sMsg.
    shortInner.resize(shortInner.size() - 3);
    shortInner[0] = static_cast<char>(shortInner.size());  // the frame length agrees
    const std::string cutList = Reply(4, 0, shortInner);

    std::string longInner = PresenterList();
    // The frame length is one more than the bytes, so the failure is placed at sMsg's start.
    longInner[0] = static_cast<char>(longInner[0] + 1);
    const std::string badFrameLength = Reply(4, 0, longInner);

    tafNetMod::PAudienceGetProxyListRsp hostile;
    std::string hostileList = tafNetMod::PackMessage(hostile, tafNetMod::kUriAudienceProxyListRsp);
    hostileList.replace(18, 4, "\xFF\xFF\xFF\xFF");  // stream count 4294967295
    // The huge count gives the short-list failure at sMsg's end rather than a crash.
    const std::string hugeCount = Reply(4, 0, hostileList);

    taf::JceAttributeMap textCode;
    textCode[""]["int32"] = ValueOfText("zero");
    textCode["tRsp"]["KOVA.GetInfoFromVGRsp"] = Value(Rsp(""));
    const std::string textCodeBody = ReplyWith(textCode);
    // textValue is the encoded string, found in the reply to place the failure one byte into it.
    const std::string textValue(ValueOfText("zero").data(), ValueOfText("zero").size());

    taf::JceAttributeMap noResult;
    noResult[""]["int32"] = Value(int32_t{0});
    taf::JceAttributeMap otherType;
    otherType[""]["int32"] = Value(int32_t{0});
    // A tRsp entry only under another struct's type name.
    otherType["tRsp"]["KOVA.LiveLaunchRsp"] = Value(KOVA::LiveLaunchRsp{});
    taf::JceAttributeMap noCode;
    // No return-code entry, though tRsp is there.
    noCode["tRsp"]["KOVA.GetInfoFromVGRsp"] = Value(Rsp(""));

    std::string hugeMap = good;
    // The attribute map's name count (08 00 02 at the start of vBody) becomes 127,
    // more entries than the bytes after it can hold.
    const size_t mapAt = MapStart(good);
    ASSERT_EQ(hugeMap.substr(mapAt, 3), std::string("\x08\x00\x02", 3));
    hugeMap[mapAt + 2] = '\x7F';

    std::string noSeq = good;
    // iSeq (40 04 after the header's 10 02 2C 3C) retagged as tag 11, which
    // the packet does not know; the search for tag 4 stops there.
    ASSERT_EQ(noSeq.substr(8, 2), std::string("\x40\x04", 2));
    noSeq.replace(8, 2, std::string("\xF0\x0B\x04", 3));
    // The replacement adds one byte, so the length prefix is rewritten to keep the packet-length
    // check passing.
    const uint32_t noSeqSize = static_cast<uint32_t>(noSeq.size());
    noSeq.replace(
        0, 4,
        {char(noSeqSize >> 24), char(noSeqSize >> 16), char(noSeqSize >> 8), char(noSeqSize)});

    // Length failures are all at 0, attribute lookups at the map's start, and inner-list failures
    // inside sMsg.
    const struct {
        const char* name;
        std::string body;
        std::string message;  // the start of the error text
        size_t offset;
    } cases[] = {
        {"empty", "", "packet length too short", 0},
        {"three bytes", "\0\0\0", "packet length too short", 0},
        {"truncated", good.substr(0, good.size() - 1),
         "packet length " + std::to_string(good.size()), 0},
        {"trailing byte", good + '\0', "packet length " + std::to_string(good.size()), 0},
        {"no iSeq", noSeq, "packet: require field not exist, tag: 4", 8},
        {"map count beyond the bytes", hugeMap, "attribute map: invalid map, tag: 0, size: 127",
         mapAt + 3},
        {"return code of the wrong type", textCodeBody,
         "return code: read 'Int32' type mismatch, tag: 0, get type: 6.",
         OffsetOf(textCodeBody, textValue) + 1},
        {"no return code", ReplyWith(noCode), "UniAttribute not found key:,type:int32",
         MapStart(ReplyWith(noCode))},
        {"no result with return code 0", ReplyWith(noResult),
         "UniAttribute not found key:tRsp,type:KOVA.GetInfoFromVGRsp",
         MapStart(ReplyWith(noResult))},
        {"result of another type", ReplyWith(otherType),
         "UniAttribute type match fail,key:tRsp,type:KOVA.GetInfoFromVGRsp,may be:"
         "KOVA.LiveLaunchRsp",
         MapStart(ReplyWith(otherType))},
        {"proxy list cut short", cutList, "proxy list: the presenter reply ends before",
         OffsetOf(cutList, shortInner) + shortInner.size()},
        {"proxy list frame length", badFrameLength,
         "proxy list: the presenter reply's frame length", OffsetOf(badFrameLength, longInner)},
        {"hostile stream count", hugeCount, "proxy list: the audience reply ends before",
         OffsetOf(hugeCount, hostileList) + hostileList.size()},
    };
    for (const auto& c : cases) {
        const auto r = Decode(c.body);
        ASSERT_FALSE(r) << c.name;
        // rfind at position 0 checks that the message begins with the expected text.
        EXPECT_EQ(r.error.message.rfind(c.message, 0), 0u) << c.name << ": " << r.error.message;
        EXPECT_EQ(r.error.offset, c.offset) << c.name << ": " << r.error.message;
    }
}

// Every cut of a good reply (with its length prefix made to agree) and every
// single-byte change is an error result or a reply, never a crash; an error's
// offset stays within the bytes.
TEST(ProxyListReply, DamagedRepliesNeverCrash) {
    const std::string good =
        Reply(4, 0, AudienceList({{"s", {Allocation(1, {SlaveProxy(1, {2})})}}}));
    // The packet ends with its optional fields 8 to 10 (8C 98 0C A8 0C): a
    // cut before one of them still decodes.
    const size_t optionalTail = 5;
    for (size_t n = 0; n < good.size(); ++n) {
        std::string cut = good.substr(0, n);
        // Each cut of 4 bytes or more gets a matching length prefix, e.g. 00 00 00 0A for 10, so
        // decoding goes past the length check; shorter cuts fail as too short.
        if (n >= 4) cut.replace(0, 4, {char(n >> 24), char(n >> 16), char(n >> 8), char(n)});
        const auto r = Decode(cut);
        // Cuts that still hold all the packet's required fields may decode; every other cut must
        // fail.
        if (n < good.size() - optionalTail) {
            EXPECT_FALSE(r) << n;
        }
        if (r) continue;
        EXPECT_LE(r.error.offset, n) << n;
        EXPECT_FALSE(r.error.message.empty()) << n;
    }
    // Changes start after the length prefix, since any change there fails at 0.
    for (size_t i = 4; i < good.size(); ++i) {
        for (const char b : {'\x00', '\xFF', '\x7F', '\x0A'}) {
            std::string changed = good;
            changed[i] = b;
            const auto r = Decode(changed);
            if (!r) {
                // An error's offset may be at most the end of the bytes.
                EXPECT_LE(r.error.offset, changed.size()) << i;
            }
        }
    }
    // A null pointer with a non-zero size is rejected, not read.
    EXPECT_FALSE(velmora::decodeProxyListReply(nullptr, 10));
}

}  // namespace
