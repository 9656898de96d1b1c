// Request encoding and reply decoding of the two proxy-list calls and the
// launch call, as the client does them once per request.
#include <benchmark/benchmark.h>

#include <string>

#include "codec/wup_packet.h"
#include "messages/kova.h"

namespace {

KOVA::GetInfoFromVGReq VpListRequest() {
    KOVA::GetInfoFromVGReq req;
    req.lUid = 1234567890123LL;
    req.iField1 = 1;
    req.iField2 = 2;
    req.lField3 = 203;
    req.iField4 = 204;
    req.iField5 = 205;
    req.sMsg.assign(200, 'm');
    req.lField7 = 206;
    req.sProtoName = "zq";
    req.vStreamName = {"stream-main-1080p", "stream-backup-720p"};
    return req;
}

std::string LaunchReply() {
    KOVA::LiveLaunchRsp rsp;
    rsp.sGuid = "0f4c2a8e6b1d4e7f9a3c5b2d8e1f7a6c";
    rsp.iTime = 1700000000;
    for (int i = 0; i < 10; ++i) {
        KOVA::LiveProxyEntry e;
        e.eProxyType = i;
        for (int j = 0; j < 3; ++j) e.sProxy.push_back("10.20." + std::to_string(i) + "." + std::to_string(j) + ":8080");
        rsp.vProxyList.push_back(e);
    }
    rsp.eAccess = 1;
    rsp.sClientIp = "203.0.113.77";
    return taf::WupPacket::encodeReply("bootstrap", "doLaunch", 7, 0, rsp);
}

std::string VpListReply() {
    KOVA::GetInfoFromVGRsp rsp;
    rsp.lUid = 1234567890123LL;
    rsp.ServerId = 42;
    rsp.sMsg.assign(4096, 'r');
    rsp.iUri = 0x81602;
    rsp.sProtoName = "zq";
    return taf::WupPacket::encodeReply("mediagateway", "GetInfoFromVG", 9, 0, rsp);
}

void BM_EncodeVpListRequest(benchmark::State& state) {
    const KOVA::GetInfoFromVGReq req = VpListRequest();
    size_t bytes = 0;
    for (auto _ : state) {
        taf::WupPacket packet;
        packet.ServantName = "mediagateway";
        packet.FuncName = "GetInfoFromVG";
        packet.iSeq = 17;
        packet.put("tReq", req);
        std::string body;
        packet.encodePacket(body);
        bytes += body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_EncodeVpListRequest);

template <class Rsp>
void DecodeReply(benchmark::State& state, const std::string& reply) {
    for (auto _ : state) {
        Rsp rsp;
        int32_t seq = 0;
        const int32_t ret = taf::WupPacket::decodeReply(reply.data(), reply.size(), rsp, &seq);
        if (ret != 0) state.SkipWithError("reply did not decode");
        benchmark::DoNotOptimize(rsp);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * reply.size()));
}

void BM_DecodeLaunchReply(benchmark::State& state) {
    DecodeReply<KOVA::LiveLaunchRsp>(state, LaunchReply());
}
BENCHMARK(BM_DecodeLaunchReply);

void BM_DecodeVpListReply(benchmark::State& state) {
    DecodeReply<KOVA::GetInfoFromVGRsp>(state, VpListReply());
}
BENCHMARK(BM_DecodeVpListReply);

}  // namespace

BENCHMARK_MAIN();
