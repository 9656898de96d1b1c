// Writes the seed corpora of the codec fuzzers from encoded structures:
//     kova_corpus_gen <repository root>
// into codec/corpus/wup_packet_fuzz, messages/corpus/kova_reply_fuzz and
// messages/corpus/kova_struct_fuzz.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "codec/wup_packet.h"
#include "messages/kova.h"

namespace fs = std::filesystem;

namespace {

void Save(const fs::path& dir, const std::string& name, const std::string& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
}

template <class T>
std::string Request(const char* servant, const char* func, const T& req) {
    taf::WupPacket p;
    p.ServantName = servant;
    p.FuncName = func;
    p.iSeq = 1;
    p.put("tReq", req);
    std::string out;
    p.encodePacket(out);
    return out;
}

template <class T>
std::string Struct(char selector, const T& v) {
    taf::JceWriter w;
    w.write(v, 0);
    return std::string(1, selector) + std::string(w.data(), w.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <repository root>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path packets = root / "codec/corpus/wup_packet_fuzz";
    const fs::path replies = root / "messages/corpus/kova_reply_fuzz";
    const fs::path structs = root / "messages/corpus/kova_struct_fuzz";

    KOVA::LiveLaunchReq launchReq;
    launchReq.tClient.iField0 = 1;
    launchReq.tClient.tApp.sMachineId = "4f2a9c0d7e1b3a56";

    KOVA::LiveLaunchRsp launchRsp;
    launchRsp.sGuid = "6b1d4e7f9a3c5b2d";
    launchRsp.iTime = 1700000000;
    launchRsp.vProxyList = {{1, {"10.0.0.1:80", "10.0.0.2:80"}}, {2, {}}};
    launchRsp.eAccess = 1;
    launchRsp.sClientIp = "203.0.113.7";

    KOVA::GetInfoFromVGReq vgReq;
    vgReq.lUid = 1234567890123LL;
    vgReq.lField3 = 203;
    vgReq.iField4 = 204;
    vgReq.iField5 = 205;
    vgReq.sMsg.assign(40, '\x07');
    vgReq.lField7 = 206;
    vgReq.sProtoName = "zq";
    vgReq.vStreamName = {"room-1", "room-2"};
    KOVA::GetInfoFromCdnVGReq cdnReq;
    static_cast<KOVA::VGReqFields&>(cdnReq) = vgReq;

    KOVA::GetInfoFromVGRsp vgRsp{1234567890123LL, 42, taf::JceBytes(300, '\x05'), 0x81602, "zq"};

    KOVA::MetricDetailSet metrics;
    metrics.tUser = {77, "", "", "velmora"};
    metrics.vDetail = {{"startup", 1700000000123LL, {{"os", "win"}}, {{"ms", 12.5}, {"n", 0.0}}}};

    Save(packets, "launch_req", Request("bootstrap", "doLaunch", launchReq));
    Save(packets, "vg_req", Request("mediagateway", "GetInfoFromVG", vgReq));
    Save(packets, "cdn_req", Request("mediagateway", "getInfoFromCdnVG", cdnReq));
    Save(packets, "metric_req", Request("telemetry", "reportDetailV2", metrics));
    const std::string launchReply =
        taf::WupPacket::encodeReply("bootstrap", "doLaunch", 3, 0, launchRsp);
    const std::string vgReply =
        taf::WupPacket::encodeReply("mediagateway", "GetInfoFromVG", 4, 0, vgRsp);
    Save(packets, "launch_rsp", launchReply);
    Save(packets, "vg_rsp", vgReply);

    Save(replies, "launch_rsp", std::string(1, '\x00') + launchReply);
    Save(replies, "vg_rsp", std::string(1, '\x01') + vgReply);
    Save(replies, "launch_rsp_code",
         std::string(1, '\x00') +
             taf::WupPacket::encodeReply("b", "doLaunch", -2, 5, KOVA::LiveLaunchRsp{}));

    Save(structs, "launch_rsp", Struct('\x00', launchRsp));
    Save(structs, "proxy_entry", Struct('\x01', launchRsp.vProxyList[0]));
    Save(structs, "vg_rsp", Struct('\x02', vgRsp));
    Save(structs, "cdn_req", Struct('\x03', cdnReq));
    Save(structs, "launch_req", Struct('\x04', launchReq));
    Save(structs, "vg_req", Struct('\x05', vgReq));
    Save(structs, "metric_set", Struct('\x06', metrics));
    taf::JceWriter bare;
    vgReq.writeTo(bare);
    Save(structs, "cdn_req_bare", std::string(1, '\x0B') + std::string(bare.data(), bare.size()));
    return 0;
}
