/*
 * Tests decodeBodyToJson on bodies built by the codec and the proxy-list builders: every request
 * flow and reply kind, the exact text printed for a small reply, hex shown for what cannot be
 * named, trailing bytes after an inner message, the offset and message of each decoding failure,
 * and hex text turned back into bytes by bytesFromHex. The helpers build each packet once and hand
 * it to the checks. Decoded fails the running test whenever decoding fails. Most cases check only
 * the attributes object, while the table loop checks the packet kind, the length and iPacketVer
 * for all of them.
 */
#include "body_decoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/proxy_list_client.h"
#include "codec/wup_packet.h"
#include "hex_text.h"
#include "messages/kova.h"
#include "netmod/proxy_list.h"

namespace {

using nlohmann::json;

constexpr uint32_t kIp = 0x0A0200C0;  // 192.0.2.10, first octet in the low byte

// The sequence number is a parameter so that each case gets its own iSeq.
template <class Req>
std::string Request(const std::string& servant, const std::string& func, int32_t seq,
                    const Req& req) {
    std::string body;
    taf::WupPacket::encodeRequest(servant, func, seq, req, body);
    return body;
}

// The two flows differ only in isAnchor. sid is set here as well, so both frames are built from
// the same values.
VpListParams Params(bool presenter) {
    VpListParams p;
    p.isAnchor = presenter;
    p.appId = 66;
    p.codeRate = 2000;
    p.myUid = 10001;
    p.sid = 77;
    return p;
}

// A template because the same fields are filled for both GetInfoFromVGReq and GetInfoFromCdnVGReq.
template <class Req>
Req WithMsg(const std::string& frame) {
    Req req;
    req.lUid = 10001;
    req.sMsg.assign(frame.begin(), frame.end());
    req.sProtoName = "zq";
    req.vStreamName = {"demo-stream"};
    return req;
}

// EXPECT_TRUE rather than ASSERT_TRUE, because a gtest ASSERT cannot be used in a function that
// returns a value. If the build fails, the test is still marked failed and whatever frame was
// produced gets wrapped.
std::string PresenterRequest() {
    std::string frame;
    EXPECT_TRUE(tafNetMod::BuildPresenterProxyListReq(Params(true), frame));
    return Request("mediagateway", "GetInfoFromVG", 2, WithMsg<KOVA::GetInfoFromVGReq>(frame));
}

tafNetMod::StreamAllocateInfo Allocation() {
    tafNetMod::StreamAllocateInfo a;
    a.streamGroupId.id64 = 1001;
    tafNetMod::SlaveProxyInfo p;
    p.ip = kIp;
    p.portsA = {80, 443};
    p.addrMap = {{2, kIp}};
    a.videoProxyInfos = {p};
    return a;
}

// Reply with sequence 5 and return code 0, so its attributes hold both the empty-named return code
// and tRsp.
std::string VgReply(const std::string& frame) {
    KOVA::GetInfoFromVGRsp rsp;
    rsp.lUid = 10001;
    rsp.ServerId = 1;
    rsp.sMsg.assign(frame.begin(), frame.end());
    rsp.sProtoName = "zq";
    return taf::WupPacket::encodeReply("mediagateway", "GetInfoFromVG", 5, 0, rsp);
}

std::string PresenterReply() {
    tafNetMod::PPresenterGetProxyListRsp r;
    r.uid = 10001;
    r.allocations = {Allocation()};
    r.result = 1;
    return VgReply(tafNetMod::PackMessage(r, tafNetMod::kUriPresenterProxyListRsp));
}

// Holds only the return code under the empty name, with no tRsp and no context or status. This is
// the smallest body that counts as a reply, and SmallReplyPrintsExactly relies on its empty
// mContext and mStatus and zero iTimeout.
std::string ErrorReply(int32_t code) {
    taf::WupPacket p;
    p.ServantName = "mediagateway";
    p.FuncName = "GetInfoFromVG";
    p.iSeq = 7;
    p.put(std::string(), code);
    std::string body;
    p.encodePacket(body);
    return body;
}

// On failure this returns a null json instead of parsing an empty string, which would throw. The
// callers' is_object or field checks then fail on their own.
json Decoded(const std::string& body) {
    const velmora::DecodeResult<std::string> r = velmora::decodeBodyToJson(body);
    EXPECT_TRUE(r.ok) << r.error.message << " at " << r.error.offset;
    return r.ok ? json::parse(r.value) : json();
}

// Where needle first occurs in body.
size_t Find(const std::string& body, const std::string& needle) {
    // On a miss the test fails and npos is returned, which then makes the dependent offset check
    // fail as well.
    const size_t at = body.find(needle);
    EXPECT_NE(at, std::string::npos);
    return at;
}

// Writes the body's own size big-endian into its first four bytes, so a cut body passes the outer
// length check. For example, a size of 20 gives the bytes 00 00 00 14.
void SetLength(std::string& body) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) body[i] = static_cast<char>(n >> (24 - 8 * i));
}

TEST(BodyDecoder, EveryRequestFlowAndReplyKind) {
    KOVA::LiveLaunchReq launch;
    launch.tClient.iField0 = 1;
    launch.tClient.tApp.sMachineId = "5deaa58a";

    std::string audienceFrame, cdnFrame;
    ASSERT_TRUE(
        tafNetMod::BuildAudienceProxyListReq(Params(false), {"demo-stream"}, audienceFrame));
    ASSERT_TRUE(tafNetMod::BuildCdnProxyListReq("demo-stream", 2000000, 10001, cdnFrame));

    KOVA::MetricDetailSet metrics;
    metrics.tUser.lUid = 10001;
    KOVA::MetricDetail detail;
    detail.sMetricName = "demo.fps";
    detail.vDimension = {{"codec", "h264"}};
    detail.vField = {{"fps", 59.94}};
    metrics.vDetail = {detail};

    KOVA::LiveLaunchRsp launchRsp;
    launchRsp.sGuid = "ba02497d";
    launchRsp.iTime = 1797114525;
    launchRsp.vProxyList = {{1, {"192.0.2.10:4001"}}};
    launchRsp.sClientIp = "127.0.0.1";

    tafNetMod::PAudienceGetProxyListRsp audienceRsp;
    audienceRsp.uid = 10001;
    audienceRsp.allocationsByStream["demo-stream"] = {Allocation()};

    // check receives only the "attributes" object. The packet header fields are checked once in
    // the loop below.
    const struct {
        const char* name;
        std::string body;
        const char* packet;
        std::function<void(const json& attributes)> check;
    } cases[] = {
        {"launch request", Request("bootstrap", "doLaunch", 1, launch), "request",
         [](const json& a) {
             const json& req = a.at("tReq").at("KOVA.LiveLaunchReq");
             EXPECT_EQ(req["tClient"]["iField0"], 1);
             EXPECT_EQ(req["tClient"]["tApp"]["sMachineId"], "5deaa58a");
             // tUser was never set, and its default is printed as 0.
             EXPECT_EQ(req["tUser"]["lUid"], 0);
         }},
        {"presenter proxy list request", PresenterRequest(), "request",
         [](const json& a) {
             const json& req = a.at("tReq").at("KOVA.GetInfoFromVGReq");
             EXPECT_EQ(req["sProtoName"], "zq");
             const json& msg = req["sMsg"];
             EXPECT_EQ(msg["message"], "PPresenterGetProxyListReq");
             EXPECT_EQ(msg["role"], "presenter");
             EXPECT_EQ(msg["direction"], "request");
             // The URI is printed as a hex string, while resultCode is printed as a number.
             EXPECT_EQ(msg["uri"], "0x81502");
             EXPECT_EQ(msg["resultCode"], 200);
             EXPECT_FALSE(msg.contains("trailing"));
             const json& body = msg["body"];
             EXPECT_EQ(body["uid"], 10001);
             EXPECT_EQ(body["fixedId"], 30000001);
             ASSERT_EQ(body["liveParams"].size(), 2u);  // use case 0: both entries
             EXPECT_EQ(body["liveParams"][0]["code"], 420);
             EXPECT_EQ(body["liveParams"][1]["kind"], 32);
         }},
        {"audience proxy list request",
         Request("mediagateway", "GetInfoFromVG", 3,
                 WithMsg<KOVA::GetInfoFromVGReq>(audienceFrame)),
         "request",
         [](const json& a) {
             const json& msg = a.at("tReq").at("KOVA.GetInfoFromVGReq")["sMsg"];
             EXPECT_EQ(msg["message"], "PAudienceGetProxyListReq");
             EXPECT_EQ(msg["role"], "audience");
             EXPECT_EQ(msg["body"]["streamNames"], json::array({"demo-stream"}));
             EXPECT_EQ(msg["body"]["fuzzyKeys"][0]["param"]["code1"], 420);
             EXPECT_EQ(msg["body"]["fuzzyKeys"][0]["param"]["flag"], true);
         }},
        {"p2p cdn proxy list request",
         Request("mediagateway", "getInfoFromCdnVG", 4,
                 WithMsg<KOVA::GetInfoFromCdnVGReq>(cdnFrame)),
         "request",
         [](const json& a) {
             const json& msg = a.at("tReq").at("KOVA.GetInfoFromCdnVGReq")["sMsg"];
             EXPECT_EQ(msg["message"], "PCDNGetProxyListReq");
             EXPECT_EQ(msg["uri"], "0x25823");
             EXPECT_EQ(msg["body"]["cdnGroups"][0]["name"], "demo-stream");
             EXPECT_EQ(msg["body"]["uid"], 10001);
         }},
        {"metric report", Request("telemetry", "reportDetailV2", 5, metrics), "request",
         [](const json& a) {
             const json& set = a.at("tReq").at("KOVA.MetricDetailSet");
             EXPECT_EQ(set["tUser"]["lUid"], 10001);
             const json& d = set["vDetail"][0];
             EXPECT_EQ(d["sMetricName"], "demo.fps");
             EXPECT_EQ(d["vDimension"][0]["sValue"], "h264");
             EXPECT_EQ(d["vField"][0]["dValue"], 59.94);
         }},
        {"launch reply", taf::WupPacket::encodeReply("bootstrap", "doLaunch", 1, 0, launchRsp),
         "reply",
         [](const json& a) {
             // The return code attribute is typed int32 under the empty name. Here it holds the 0
             // passed to encodeReply.
             EXPECT_EQ(a.at("").at("int32"), 0);
             const json& rsp = a.at("tRsp").at("KOVA.LiveLaunchRsp");
             EXPECT_EQ(rsp["sGuid"], "ba02497d");
             EXPECT_EQ(rsp["iTime"], 1797114525);
             EXPECT_EQ(rsp["vProxyList"][0]["sProxy"], json::array({"192.0.2.10:4001"}));
             EXPECT_EQ(rsp["sClientIp"], "127.0.0.1");
         }},
        {"presenter reply", PresenterReply(), "reply",
         [](const json& a) {
             const json& rsp = a.at("tRsp").at("KOVA.GetInfoFromVGRsp");
             EXPECT_EQ(rsp["ServerId"], 1);
             const json& msg = rsp["sMsg"];
             EXPECT_EQ(msg["message"], "PPresenterGetProxyListRsp");
             EXPECT_EQ(msg["direction"], "reply");
             EXPECT_EQ(msg["body"]["result"], 1);
             const json& group = msg["body"]["allocations"][0];
             EXPECT_EQ(group["streamGroupId"]["text"], "0-0-0-1001-0-0");
             const json& proxy = group["videoProxyInfos"][0];
             EXPECT_EQ(proxy["ip"], "192.0.2.10");
             EXPECT_EQ(proxy["portsA"], json::array({80, 443}));
             // The addrMap key 2 becomes the JSON object key "2", and its value is printed as an
             // address like ip.
             EXPECT_EQ(proxy["addrMap"], json({{"2", "192.0.2.10"}}));
         }},
        {"audience reply",
         VgReply(tafNetMod::PackMessage(audienceRsp, tafNetMod::kUriAudienceProxyListRsp)), "reply",
         [](const json& a) {
             const json& msg = a.at("tRsp").at("KOVA.GetInfoFromVGRsp")["sMsg"];
             EXPECT_EQ(msg["message"], "PAudienceGetProxyListRsp");
             const json& groups = msg["body"]["allocationsByStream"].at("demo-stream");
             EXPECT_EQ(groups[0]["videoProxyInfos"][0]["ip"], "192.0.2.10");
         }},
        {"error reply without tRsp", ErrorReply(-3), "reply",
         [](const json& a) {
             // The whole attributes object is compared, so anything printed beyond the return code
             // would fail this case.
             EXPECT_EQ(a, json({{"", {{"int32", -3}}}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json j = Decoded(c.body);
        ASSERT_TRUE(j.is_object());
        EXPECT_EQ(j["packet"], c.packet);
        // length is the size of the whole body, counting the 4-byte length prefix.
        EXPECT_EQ(j["length"], c.body.size());
        EXPECT_EQ(j["iPacketVer"], 2);
        c.check(j["attributes"]);
    }
}

// Compares the full text: two-space indent, header fields in this order, empty maps as {}, and a
// final newline.
TEST(BodyDecoder, SmallReplyPrintsExactly) {
    const std::string body = ErrorReply(-3);
    const velmora::DecodeResult<std::string> r = velmora::decodeBodyToJson(body);
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_EQ(r.value,
              "{\n"
              "  \"packet\": \"reply\",\n"
              "  \"length\": " +
                  std::to_string(body.size()) +
                  ",\n"
                  "  \"iPacketVer\": 2,\n"
                  "  \"cPacketKind\": 0,\n"
                  "  \"iMsgKind\": 0,\n"
                  "  \"iSeq\": 7,\n"
                  "  \"ServantName\": \"mediagateway\",\n"
                  "  \"FuncName\": \"GetInfoFromVG\",\n"
                  "  \"iTimeout\": 0,\n"
                  "  \"mContext\": {},\n"
                  "  \"mStatus\": {},\n"
                  "  \"attributes\": {\n"
                  "    \"\": {\n"
                  "      \"int32\": -3\n"
                  "    }\n"
                  "  }\n"
                  "}\n");
}

TEST(BodyDecoder, WhatItCannotNameIsShownAsHex) {
    // A launch request under a function that carries no such structure, an
    // unknown type name, an inner frame of an unknown URI; context, status
    // and text that is not UTF-8 as they are.
    taf::WupPacket p;
    p.ServantName = "bootstrap";
    p.FuncName = "somethingElse";
    p.mContext = {{"k", "v"}};
    p.mStatus = {{"s", "\xff"}};
    KOVA::LiveLaunchReq launch;
    p.put("tReq", launch);
    std::string body;
    p.encodePacket(body);
    // The launch struct is written alone at tag 0, so that w.size() * 2 gives the expected hex
    // length of the struct, at two digits per byte.
    taf::JceWriter w;
    w.write(launch, 0);
    json j = Decoded(body);
    EXPECT_EQ(j["packet"], "request");
    EXPECT_EQ(j["mContext"], json({{"k", "v"}}));
    EXPECT_EQ(j["mStatus"]["s"], "\u00ff");  // the byte 0xFF as U+00FF
    const std::string value = j["attributes"]["tReq"]["KOVA.LiveLaunchReq"];
    EXPECT_EQ(value.substr(0, 2), "0a");  // StructOpen at tag 0
    EXPECT_EQ(value.size(), w.size() * 2);

    // A reply's name beside tReq: neither kind; a name with no type entries.
    p.mData["tRsp"];
    // Emptied before the second encoding, so body holds only the new packet.
    body.clear();
    p.encodePacket(body);
    j = Decoded(body);
    EXPECT_EQ(j["packet"], "unknown");
    EXPECT_EQ(j["attributes"]["tRsp"], json::object());

    tafNetMod::PPresenterGetProxyListReq inner;
    // 0x12345 is not a URI the decoder names, so sMsg is printed as hex of the entire frame.
    const std::string frame = tafNetMod::PackMessage(inner, 0x12345);
    j = Decoded(
        Request("mediagateway", "GetInfoFromVG", 1, WithMsg<KOVA::GetInfoFromVGReq>(frame)));
    const std::string msg = j["attributes"]["tReq"]["KOVA.GetInfoFromVGReq"]["sMsg"];
    EXPECT_EQ(msg.size(), frame.size() * 2);
    // Hex characters 8 to 15 are frame bytes 4 to 7, where the URI sits.
    EXPECT_EQ(msg.substr(8, 8), "45230100");  // the URI, little-endian
}

TEST(BodyDecoder, BytesAfterAnInnerMessageAreShownAsTrailing) {
    tafNetMod::PPresenterGetProxyListRsp r;
    std::string frame =
        tafNetMod::PackMessage(r, tafNetMod::kUriPresenterProxyListRsp) + "\x01\x02";
    // The first byte is set to the new frame size so that the declared length covers the two added
    // bytes. They are then reported as trailing instead of causing a frame-length error.
    frame[0] = static_cast<char>(frame.size());
    const json j = Decoded(VgReply(frame));
    EXPECT_EQ(j["attributes"]["tRsp"]["KOVA.GetInfoFromVGRsp"]["sMsg"]["trailing"], "0102");
}

TEST(BodyDecoder, BadBytesNameWhatWasExpectedAndWhere) {
    const std::string launch = Request("bootstrap", "doLaunch", 1, KOVA::LiveLaunchReq());

    // The launch value's StructOpen made an Int8: the struct read fails there.
    std::string badValue = launch;
    // value is the offset of the first of these three bytes. After the change, the failure is
    // expected at value + 1, just past the head byte that was read.
    const size_t value = Find(badValue, std::string("\x0a\x0a\x0c", 3));
    badValue[value] = 0x00;

    // A presenter request whose inner message stops early (its frame length
    // fixed up), and one whose frame length is wrong.
    std::string fullFrame;
    ASSERT_TRUE(tafNetMod::BuildPresenterProxyListReq(Params(true), fullFrame));
    // Only 30 bytes are kept, and the length byte is set to 30 so the frame length check passes.
    // Reading then runs out inside the message body, 30 bytes past the frame's start in the
    // packet.
    std::string shortFrame = fullFrame.substr(0, 30);
    shortFrame[0] = 30;
    const std::string shortInner =
        Request("mediagateway", "GetInfoFromVG", 2, WithMsg<KOVA::GetInfoFromVGReq>(shortFrame));
    std::string longFrame = fullFrame;
    // Declares one byte more than the frame holds, so the error is reported at the frame's first
    // byte.
    longFrame[0] = static_cast<char>(longFrame[0] + 1);
    const std::string wrongLength =
        Request("mediagateway", "GetInfoFromVG", 2, WithMsg<KOVA::GetInfoFromVGReq>(longFrame));

    // After 20 bytes, with the length fixed up by SetLength, decoding stops at offset 12, inside
    // the packet header.
    std::string truncatedFixed = launch.substr(0, 20);
    SetLength(truncatedFixed);

    const struct {
        const char* name;
        std::string body;
        size_t offset;
        const char* says;
    } cases[] = {
        {"empty", "", 0, "expected the 4-byte length"},
        {"truncated", launch.substr(0, launch.size() - 3), 0, "does not match"},
        {"garbage", std::string("\x00\x00\x00\x08\xde\xad\xbe\xef", 8), 4, "packet: "},
        {"truncated, length fixed", truncatedFixed, 12, "packet: expected more bytes"},
        {"struct head", badValue, value + 1,
         "attribute \"tReq\" (KOVA.LiveLaunchReq): read 'struct'"},
        {"inner message ends early", shortInner, Find(shortInner, shortFrame) + 30,
         "PPresenterGetProxyListReq: expected more bytes"},
        {"inner frame length", wrongLength, Find(wrongLength, longFrame), "frame length"},
    };
    // Each failure must name the expected offset, contain the given phrase, and leave value empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const velmora::DecodeResult<std::string> r = velmora::decodeBodyToJson(c.body);
        ASSERT_FALSE(r.ok) << r.value;
        EXPECT_EQ(r.error.offset, c.offset) << r.error.message;
        EXPECT_NE(r.error.message.find(c.says), std::string::npos) << r.error.message;
        EXPECT_TRUE(r.value.empty());
    }
}

// Upper-case digits with spaces, and CRLF after every 16 bytes. The decoded bytes must print the
// same JSON as the original body.
TEST(BodyDecoder, HexInputDecodesAsTheBytes) {
    const std::string body = PresenterReply();
    std::string hex;
    const char* digits = "0123456789ABCDEF";
    for (size_t i = 0; i < body.size(); ++i) {
        hex += digits[static_cast<unsigned char>(body[i]) >> 4];
        // Masking with 0xF gives the low nibble whether or not char is signed.
        hex += digits[body[i] & 0xF];
        hex += i % 16 == 15 ? "\r\n" : " ";
    }
    const velmora::DecodeResult<std::string> bytes = velmora::bytesFromHex(hex);
    ASSERT_TRUE(bytes.ok) << bytes.error.message;
    EXPECT_EQ(velmora::decodeBodyToJson(bytes.value).value, velmora::decodeBodyToJson(body).value);

    // A lone extra digit leaves an odd number of digits, so the error offset is the end of the
    // text, hex.size().
    const velmora::DecodeResult<std::string> bad = velmora::bytesFromHex(hex + "0");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error.offset, hex.size());
}

}  // namespace
