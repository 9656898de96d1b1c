#include "gateway_service.h"

#include <gtest/gtest.h>

#include "client/proxy_list_client.h"
#include "codec/wup_packet.h"
#include "messages/kova.h"

namespace {

template <class Req>
std::string RequestPacket(const std::string& servant, const std::string& func, int32_t seq,
                          const Req& req) {
    taf::WupPacket p;
    p.ServantName = servant;
    p.FuncName = func;
    p.iSeq = seq;
    p.put("tReq", req);
    std::string out;
    p.encodePacket(out);
    return out;
}

TEST(GatewayService, LaunchGetsAFreshGuidTheTimeAndTheCallersAddress) {
    GatewayService service;
    KOVA::LiveLaunchReq req;
    req.tClient.tApp.sMachineId = "m1";
    GatewayReply a =
        service.handle(RequestPacket("bootstrap", "doLaunch", 3, req), "127.0.0.1", "");
    GatewayReply b =
        service.handle(RequestPacket("bootstrap", "doLaunch", 4, req), "127.0.0.1", "");
    ASSERT_EQ(a.status, 200) << a.body;
    KOVA::LiveLaunchRsp ra, rb;
    ASSERT_EQ(taf::WupPacket::decodeReply(a.body, ra), 0);
    ASSERT_EQ(taf::WupPacket::decodeReply(b.body, rb), 0);
    EXPECT_EQ(ra.sGuid.size(), 32u);
    EXPECT_NE(ra.sGuid, rb.sGuid);
    EXPECT_EQ(ra.sClientIp, "127.0.0.1");
    EXPECT_GT(ra.iTime, 0);
    EXPECT_FALSE(ra.vProxyList.empty());
    EXPECT_NE(a.record.find("\"sMachineId\":\"m1\""), std::string::npos) << a.record;
}

TEST(GatewayService, AudienceRequestGetsItsStreamsAndEchoesTheSequence) {
    GatewayConfig config;
    config.streams.push_back({"abc", 7, {{"10.1.2.3", {80, 81}}}});
    config.streams.push_back({"*", 9, {{"10.9.9.9", {90}}}});
    GatewayService service(config);

    VpListParams params;
    params.myUid = 55;
    std::string frame;
    ASSERT_TRUE(tafNetMod::BuildAudienceProxyListReq(params, {"abc", "zzz"}, frame));
    KOVA::GetInfoFromVGReq req;
    req.lUid = 55;
    req.sMsg.assign(frame.begin(), frame.end());
    req.vStreamName = {"abc", "zzz"};
    GatewayReply r =
        service.handle(RequestPacket("mediagateway", "GetInfoFromVG", 42, req), "p", "g");
    ASSERT_EQ(r.status, 200) << r.body;

    KOVA::GetInfoFromVGRsp rsp;
    int32_t seq = 0;
    ASSERT_EQ(taf::WupPacket::decodeReply(r.body, rsp, &seq), 0);
    EXPECT_EQ(seq, 42);
    EXPECT_EQ(rsp.lUid, 55);
    tafNetMod::PAudienceGetProxyListRsp inner;
    uint16_t code = 0;
    tafNetMod::UnpackMessage(std::string_view(rsp.sMsg.data(), rsp.sMsg.size()), inner, code);
    EXPECT_EQ(tafNetMod::FrameUri(std::string_view(rsp.sMsg.data(), rsp.sMsg.size())),
              tafNetMod::kUriAudienceProxyListRsp);
    ASSERT_EQ(inner.allocationsByStream.size(), 2u);
    const auto& abc = inner.allocationsByStream.at("abc").at(0);
    EXPECT_EQ(abc.streamGroupId.id64, 7u);
    EXPECT_EQ(tafNetMod::DottedQuad(abc.videoProxyInfos.at(0).ip), "10.1.2.3");
    EXPECT_EQ(inner.allocationsByStream.at("zzz").at(0).streamGroupId.id64, 9u);
}

TEST(GatewayService, PresenterRequestGetsAPresenterReply) {
    GatewayService service;
    VpListParams params;
    params.isAnchor = true;
    std::string frame;
    ASSERT_TRUE(tafNetMod::BuildPresenterProxyListReq(params, frame));
    KOVA::GetInfoFromVGReq req;
    req.sMsg.assign(frame.begin(), frame.end());
    GatewayReply r =
        service.handle(RequestPacket("mediagateway", "GetInfoFromVG", 1, req), "p", "");
    ASSERT_EQ(r.status, 200) << r.body;
    KOVA::GetInfoFromVGRsp rsp;
    ASSERT_EQ(taf::WupPacket::decodeReply(r.body, rsp), 0);
    EXPECT_EQ(tafNetMod::FrameUri(std::string_view(rsp.sMsg.data(), rsp.sMsg.size())),
              tafNetMod::kUriPresenterProxyListRsp);
}

TEST(GatewayService, FireAndForgetFunctionsAnswerReturnCodeZero) {
    GatewayService service;
    KOVA::MetricDetailSet set;
    KOVA::MetricDetail d;
    d.sMetricName = "fps";
    d.vField.push_back({"v", 59.94});
    set.vDetail.push_back(d);
    GatewayReply r = service.handle(RequestPacket("telemetry", "reportDetailV2", 9, set), "p", "");
    ASSERT_EQ(r.status, 200);
    taf::WupPacket p;
    p.decodePacket(r.body.data(), r.body.size());
    int32_t ret = -1;
    p.get(std::string(), ret);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(p.FuncName, "reportDetailV2");
    EXPECT_NE(r.record.find("\"sMetricName\":\"fps\""), std::string::npos) << r.record;

    KOVA::GetInfoFromCdnVGReq cdn;
    GatewayReply c =
        service.handle(RequestPacket("mediagateway", "getInfoFromCdnVG", 2, cdn), "p", "");
    EXPECT_EQ(c.status, 200);
}

TEST(GatewayService, BadRequestsGetClearErrors) {
    GatewayService service;
    const struct {
        std::string body;
        int status;
    } cases[] = {
        {"", 400},
        {"abc", 400},
        {std::string("\x00\x00\x00\x08\x0a\x0b\x0c\x0d", 8), 400},
        {RequestPacket("x", "noSuchFunction", 1, KOVA::LiveLaunchReq()), 404},
        {RequestPacket("x", "GetInfoFromVG", 1, KOVA::GetInfoFromVGReq()), 400},
    };
    for (const auto& c : cases) {
        GatewayReply r = service.handle(c.body, "p", "");
        EXPECT_EQ(r.status, c.status) << r.summary;
        EXPECT_FALSE(r.summary.empty());
    }
}

}  // namespace
