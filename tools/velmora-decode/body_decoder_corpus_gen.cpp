// Writes the seed corpus of body_decoder_fuzz from encoded requests and
// replies of every flow:
//     body_decoder_corpus_gen <repository root>
// into tools/velmora-decode/corpus/body_decoder_fuzz.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/proxy_list_client.h"
#include "codec/wup_packet.h"
#include "messages/kova.h"
#include "netmod/proxy_list.h"

namespace fs = std::filesystem;

namespace {

fs::path g_dir;

void Save(const std::string& name, const std::string& bytes) {
    fs::create_directories(g_dir);
    std::ofstream(g_dir / name, std::ios::binary) << bytes;
}

template <class Req>
std::string Request(const std::string& servant, const std::string& func, const Req& req) {
    std::string body;
    taf::WupPacket::encodeRequest(servant, func, 1, req, body);
    return body;
}

template <class Req>
Req WithMsg(const std::string& frame) {
    Req req;
    req.lUid = 10001;
    req.sMsg.assign(frame.begin(), frame.end());
    req.sProtoName = "zq";
    req.vStreamName = {"demo-stream"};
    return req;
}

std::string VgReply(const std::string& frame) {
    KOVA::GetInfoFromVGRsp rsp;
    rsp.lUid = 10001;
    rsp.ServerId = 1;
    rsp.sMsg.assign(frame.begin(), frame.end());
    rsp.sProtoName = "zq";
    return taf::WupPacket::encodeReply("mediagateway", "GetInfoFromVG", 2, 0, rsp);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: body_decoder_corpus_gen <repository root>\n");
        return 2;
    }
    g_dir = fs::path(argv[1]) / "tools/velmora-decode/corpus/body_decoder_fuzz";

    KOVA::LiveLaunchReq launch;
    launch.tClient.iField0 = 1;
    launch.tClient.tApp.sMachineId = "5deaa58a610a94849fd8db3c2eaf8aba";
    Save("launch_req", Request("bootstrap", "doLaunch", launch));
    // Bytes that a text-mode standard input on Windows would change.
    launch.tClient.tApp.sMachineId =
        "a\r\nb\x1a"
        "c";
    Save("launch_req_crlf", Request("bootstrap", "doLaunch", launch));

    VpListParams p;
    p.appId = 66;
    p.codeRate = 2000;
    p.myUid = 10001;
    std::string frame;
    p.isAnchor = true;
    (void)tafNetMod::BuildPresenterProxyListReq(p, frame);
    Save("presenter_req",
         Request("mediagateway", "GetInfoFromVG", WithMsg<KOVA::GetInfoFromVGReq>(frame)));
    p.isAnchor = false;
    (void)tafNetMod::BuildAudienceProxyListReq(p, {"demo-stream"}, frame);
    Save("audience_req",
         Request("mediagateway", "GetInfoFromVG", WithMsg<KOVA::GetInfoFromVGReq>(frame)));
    (void)tafNetMod::BuildCdnProxyListReq("demo-stream", 2000000, 10001, frame);
    Save("cdn_req",
         Request("mediagateway", "getInfoFromCdnVG", WithMsg<KOVA::GetInfoFromCdnVGReq>(frame)));

    KOVA::MetricDetailSet metrics;
    KOVA::MetricDetail detail;
    detail.sMetricName = "demo.fps";
    detail.vDimension = {{"codec", "h264"}};
    detail.vField = {{"fps", 59.94}};
    metrics.vDetail = {detail};
    Save("metric_req", Request("telemetry", "reportDetailV2", metrics));

    KOVA::LiveLaunchRsp launchRsp;
    launchRsp.sGuid = "ba02497db032397fbf6bbc0be9185ecd";
    launchRsp.vProxyList = {{1, {"192.0.2.10:4001"}}};
    launchRsp.sClientIp = "127.0.0.1";
    Save("launch_rsp", taf::WupPacket::encodeReply("bootstrap", "doLaunch", 1, 0, launchRsp));

    tafNetMod::StreamAllocateInfo a;
    a.streamGroupId.id64 = 1001;
    tafNetMod::SlaveProxyInfo proxy;
    proxy.ip = 0x0A0200C0;
    proxy.portsA = {80, 443};
    proxy.addrMap = {{2, 0x0B0200C0}};
    a.videoProxyInfos = {proxy};
    tafNetMod::PPresenterGetProxyListRsp presenter;
    presenter.allocations = {a};
    Save("presenter_rsp",
         VgReply(tafNetMod::PackMessage(presenter, tafNetMod::kUriPresenterProxyListRsp)));
    tafNetMod::PAudienceGetProxyListRsp audience;
    audience.allocationsByStream["demo-stream"] = {a};
    Save("audience_rsp",
         VgReply(tafNetMod::PackMessage(audience, tafNetMod::kUriAudienceProxyListRsp)));

    taf::WupPacket error;
    error.ServantName = "mediagateway";
    error.FuncName = "GetInfoFromVG";
    error.iSeq = 3;
    error.put(std::string(), int32_t{-1});
    error.mContext = {{"k", "v"}};
    std::string body;
    error.encodePacket(body);
    Save("error_rsp", body);
    return 0;
}
