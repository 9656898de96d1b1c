#include "messages/kova.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "codec/wup_packet.h"
#include "common/testing/hex.h"

namespace {

constexpr auto Hex = [](std::string_view text) { return velmora::testing::FromHex(text); };

using taf::JceReader;
using taf::JceWriter;

// The value as an attribute holds it: the struct at tag 0.
template <class T>
std::string Encoded(const T& v) {
    JceWriter w;
    w.write(v, 0);
    return std::string(w.data(), w.size());
}

template <class T>
T Decoded(const std::string& bytes) {
    JceReader r(bytes.data(), uint32_t(bytes.size()));
    T v;
    r.read(v, 0, true);
    return v;
}

template <class F>
std::string DecodeErrorOf(F&& fn) {
    try {
        fn();
    } catch (const taf::JceDecodeException& e) {
        return e.what();
    }
    return "";
}

TEST(Kova, TypeNames) {
    EXPECT_EQ(taf::jceTypeName<KOVA::LiveLaunchReq>(), "KOVA.LiveLaunchReq");
    EXPECT_EQ(taf::jceTypeName<KOVA::LiveLaunchRsp>(), "KOVA.LiveLaunchRsp");
    EXPECT_EQ(taf::jceTypeName<KOVA::GetInfoFromVGReq>(), "KOVA.GetInfoFromVGReq");
    EXPECT_EQ(taf::jceTypeName<KOVA::GetInfoFromVGRsp>(), "KOVA.GetInfoFromVGRsp");
    EXPECT_EQ(taf::jceTypeName<KOVA::GetInfoFromCdnVGReq>(), "KOVA.GetInfoFromCdnVGReq");
    EXPECT_EQ(taf::jceTypeName<KOVA::MetricDetailSet>(), "KOVA.MetricDetailSet");
    EXPECT_EQ(taf::jceTypeName<int32_t>(), "int32");
}

TEST(Kova, WrittenBytes) {
    KOVA::LiveLaunchReq launch;
    launch.tClient.iField0 = 1;

    KOVA::MetricDetailSet metrics;
    metrics.tUser.lUid = 5;
    metrics.tUser.sUserAgent = "ua";
    KOVA::MetricDetail detail;
    detail.sMetricName = "m";
    detail.lTime = 300;
    detail.vDimension = {{"k", "v"}};
    detail.vField = {{"f", 0.0}};
    metrics.vDetail = {detail};

    const struct {
        const char* what;
        std::string bytes;
        const char* hex;
    } cases[] = {
        {"launch request", Encoded(launch),
         "0A 0A 0C 16 00 26 00 36 00 46 00 5C 0B 1A 00 01 1C 2A 16 00 26 00 36 00 46 00 0B 0B 0B"},
        {"default video request", Encoded(KOVA::GetInfoFromVGReq{}),
         "0A 0C 1C 2C 3C 4C 5C 6D 00 0C 7C 86 00 9C A9 0C 0B"},
        {"metric set", Encoded(metrics),
         "0A 0A 00 05 16 00 26 00 36 02 75 61 0B"
         " 19 00 01 0A 06 01 6D 11 01 2C 29 00 01 0A 06 01 6B 16 01 76 0B"
         " 39 00 01 0A 06 01 66 15 00 00 00 00 00 00 00 00 0B 0B 0B"},
        {"video reply", Encoded(KOVA::GetInfoFromVGRsp{1, 2, {'x'}, 0x81602, "zq"}),
         "0A 00 01 10 02 2D 00 00 01 78 32 00 08 16 02 46 02 7A 71 0B"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.bytes, Hex(c.hex)) << c.what;
}

TEST(Kova, LaunchRequestPacketBody) {
    KOVA::LiveLaunchReq launch;
    launch.tClient.iField0 = 1;
    launch.tClient.tApp.sMachineId = "machine";
    taf::WupPacket p;
    p.ServantName = "bootstrap";
    p.FuncName = "doLaunch";
    p.iSeq = 1;
    p.put("tReq", launch);
    std::string out;
    p.encodePacket(out);
    const std::string value = Encoded(launch);
    ASSERT_LT(value.size(), 128u);
    const std::string body = Hex("08 00 01 06 04") + "tReq" + Hex("18 00 01 06 12") +
                             "KOVA.LiveLaunchReq" + Hex("1D 00 00") + char(value.size()) + value;
    taf::WupPacket q;
    q.decodePacket(out);
    EXPECT_EQ(std::string(q.vBody.begin(), q.vBody.end()), body);
}

TEST(Kova, EveryStructRoundTrips) {
    KOVA::LiveLaunchReq launch;
    launch.tUser = {-7, "a", "b", "c", "d", 9};
    launch.tClient.iField0 = 1;
    launch.tClient.iField1 = -2;
    launch.tClient.tApp = {"machine", "x", "y", "z"};
    const auto launchBack = Decoded<KOVA::LiveLaunchReq>(Encoded(launch));
    EXPECT_EQ(Encoded(launchBack), Encoded(launch));
    EXPECT_EQ(launchBack.tClient.tApp.sMachineId, "machine");

    KOVA::LiveLaunchRsp rsp;
    rsp.sGuid = "guid";
    rsp.iTime = 1700000000;
    rsp.vProxyList = {{1, {"a:1", "b:2"}}, {2, {}}};
    rsp.eAccess = 3;
    rsp.sClientIp = "1.2.3.4";
    const auto rspBack = Decoded<KOVA::LiveLaunchRsp>(Encoded(rsp));
    EXPECT_EQ(Encoded(rspBack), Encoded(rsp));
    EXPECT_EQ(rspBack.vProxyList.at(0).sProxy.at(1), "b:2");

    KOVA::GetInfoFromCdnVGReq cdn;
    cdn.lUid = int64_t{1} << 40;
    cdn.sMsg.assign(300, '\x01');
    cdn.sProtoName = "zq";
    cdn.vStreamName = {"s1", "s2"};
    cdn.lField9 = -1;
    EXPECT_EQ(Encoded(Decoded<KOVA::GetInfoFromCdnVGReq>(Encoded(cdn))), Encoded(cdn));

    KOVA::MetricDetailSet metrics;
    metrics.tUser = {1, "", "", "agent"};
    metrics.vDetail = {{"cpu", 99, {{"host", "a"}, {"os", "w"}}, {{"load", 0.75}, {"zero", 0.0}}}};
    const auto metricsBack = Decoded<KOVA::MetricDetailSet>(Encoded(metrics));
    EXPECT_EQ(Encoded(metricsBack), Encoded(metrics));
    EXPECT_EQ(metricsBack.vDetail.at(0).vField.at(0).dValue, 0.75);
}

TEST(Kova, ReadingResetsAndToleratesMissingOrUnknownFields) {
    KOVA::GetInfoFromVGRsp vg;
    vg.lUid = 9;
    vg.sProtoName = "stale";
    JceReader r;
    const std::string onlyMsg = Hex("0A 2D 00 00 02 41 42 0B");
    r.attach(onlyMsg.data(), uint32_t(onlyMsg.size()));
    r.read(vg, 0, true);
    EXPECT_EQ(vg.lUid, 0);
    EXPECT_EQ(vg.ServerId, 0);
    EXPECT_EQ(vg.iUri, 0);
    EXPECT_EQ(vg.sProtoName, "");
    EXPECT_EQ(vg.sMsg, (taf::JceBytes{'A', 'B'}));

    // An entry without eProxyType but with an unknown field, no eAccess or
    // sClientIp, and unknown trailing fields.
    const std::string launch =
        Hex("0A 06 01 67 10 07 29 00 01 0A 19 00 01 06 01 70 2C 0B 5C F0 14 00 0B");
    const auto rsp = Decoded<KOVA::LiveLaunchRsp>(launch);
    EXPECT_EQ(rsp.sGuid, "g");
    EXPECT_EQ(rsp.iTime, 7);
    ASSERT_EQ(rsp.vProxyList.size(), 1u);
    EXPECT_EQ(rsp.vProxyList[0].eProxyType, 0);
    EXPECT_EQ(rsp.vProxyList[0].sProxy, std::vector<std::string>{"p"});
    EXPECT_EQ(rsp.eAccess, 0);
    EXPECT_EQ(rsp.sClientIp, "");
}

TEST(Kova, BrokenProxyEntries) {
    // An entry with no fields: seeking tag 0 stops at its StructClose.
    EXPECT_EQ(DecodeErrorOf([] { Decoded<KOVA::LiveLaunchRsp>(Hex("0A 29 00 01 0A 0B 0B")); }),
              "read 'Int32' type mismatch, tag: 0, get type: 11.");
    // An entry that is not a struct.
    EXPECT_EQ(DecodeErrorOf([] { Decoded<KOVA::LiveLaunchRsp>(Hex("0A 29 00 01 00 05 0B")); }),
              "read 'struct' type mismatch, tag: 0, get type: 0.");

    const std::string reply = taf::WupPacket::encodeReply("bootstrap", "doLaunch", 1, 0,
                                                          KOVA::LiveLaunchRsp{"g", 1, {{}}, 0, ""});
    std::string broken = reply;
    const size_t entry = broken.find(Hex("0A 0C 19 0C 0B"));
    ASSERT_NE(entry, std::string::npos);
    broken.replace(entry, 5, Hex("0A 0B 0C 0C 0C"));  // same length: an empty entry
    KOVA::LiveLaunchRsp rsp;
    EXPECT_EQ(taf::WupPacket::decodeReply(reply, rsp), 0);
    EXPECT_EQ(taf::WupPacket::decodeReply(broken, rsp), -1);
}

TEST(Kova, VideoRequestCarriesOverToCdnRequest) {
    KOVA::GetInfoFromVGReq vg;
    vg.lUid = 123456789012LL;
    vg.lField3 = 203;
    vg.iField4 = 204;
    vg.iField5 = 205;
    vg.sMsg = {'\0', '\x25', '\x82'};
    vg.lField7 = 206;
    vg.sProtoName = "zq";
    JceWriter w;
    vg.writeTo(w);
    JceReader r(w.data(), w.size());
    KOVA::GetInfoFromCdnVGReq cdn;
    cdn.readFrom(r);
    EXPECT_EQ(cdn.lUid, vg.lUid);
    EXPECT_EQ(cdn.sMsg, vg.sMsg);
    EXPECT_EQ(cdn.lField7, 206);
    EXPECT_EQ(Encoded(cdn), Encoded(vg));

    taf::WupPacket p;
    p.put("tReq", cdn);
    EXPECT_EQ(p.mData["tReq"].begin()->first, "KOVA.GetInfoFromCdnVGReq");
}

TEST(Kova, DisplayOfReplies) {
    KOVA::LiveLaunchRsp rsp;
    rsp.sGuid = "g";
    rsp.iTime = 7;
    rsp.vProxyList = {{1, {"p"}}};
    std::ostringstream os;
    rsp.display(os, 0);
    EXPECT_EQ(os.str(),
              "sGuid: g\n"
              "iTime: 7\n"
              "vProxyList: 1, [\n"
              "\t{\n"
              "\t\teProxyType: 1\n"
              "\t\tsProxy: 1, [\n"
              "\t\t\tp\n"
              "\t\t]\n"
              "\t}\n"
              "]\n"
              "eAccess: 0\n"
              "sClientIp: \n");

    std::ostringstream empty;
    KOVA::LiveLaunchRsp{"", -3, {}, 0, ""}.display(empty, 1);
    EXPECT_EQ(empty.str(),
              "\tsGuid: \n\tiTime: -3\n\tvProxyList: 0, []\n\teAccess: 0\n\tsClientIp: \n");

    std::ostringstream vg;
    KOVA::GetInfoFromVGRsp{-1, 2, {'a', 'b'}, 0x81602, "zq"}.display(vg, 0);
    EXPECT_EQ(vg.str(),
              "lUid: -1\nServerId: 2\nsMsg: 2, [\n\ta\n\tb\n]\niUri: 529922\nsProtoName: zq\n");
    std::ostringstream noMsg;
    KOVA::GetInfoFromVGRsp{}.display(noMsg, 0);
    EXPECT_NE(noMsg.str().find("sMsg: 0, []\n"), std::string::npos);
}

}  // namespace
