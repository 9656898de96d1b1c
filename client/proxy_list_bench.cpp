/*
 * Measures the proxy-list codec with Google Benchmark, packing a three-name audience request and
 * unpacking a large audience reply. Each benchmark builds its message once outside the timed loop,
 * so only PackMessage or UnpackMessage is timed.
 */
#include <benchmark/benchmark.h>

#include "client/proxy_list_client.h"

namespace {

using namespace tafNetMod;

// A typical audience request: three stream names.
void BM_PackAudienceRequest(benchmark::State& state) {
    VpListParams params;
    params.appId = 110;
    params.codeRate = 2000;
    params.myUid = 123456789;
    params.sid = 42;
    // Making the request here keeps MakeAudienceProxyListReq out of the timed loop, so the
    // measurement covers framing only.
    const PAudienceGetProxyListReq req = MakeAudienceProxyListReq(
        params, {"stream-main-1080p", "stream-main-720p", "stream-main-480p"});
    for (auto _ : state) {
        std::string frame = PackMessage(req, kUriAudienceProxyListReq);
        // Keeps the packed frame observable so the compiler cannot drop the PackMessage call.
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_PackAudienceRequest);

// A large audience reply: 4 streams of 50 proxies each.
void BM_UnpackAudienceReply(benchmark::State& state) {
    PAudienceGetProxyListRsp rsp;
    rsp.uid = 1;
    for (int s = 0; s < 4; ++s) {
        StreamAllocateInfo a;
        a.streamGroupId.id64 = static_cast<uint64_t>(s);
        for (int i = 0; i < 50; ++i) {
            SlaveProxyInfo p;
            p.ip = 0x0A000000u + static_cast<uint32_t>(i);
            p.portsA = {8000, 8001};
            p.portsB = {9000};
            p.addrMap = {{1, 0x0100007F}};
            a.videoProxyInfos.push_back(p);
        }
        rsp.allocationsByStream["stream-" + std::to_string(s)] = {a};
    }
    const std::string frame = PackMessage(rsp, kUriAudienceProxyListRsp);
    // Reports the packed frame's size as the "bytes" counter, so timings can be read against the
    // reply's size.
    state.counters["bytes"] = static_cast<double>(frame.size());
    for (auto _ : state) {
        // A fresh reply each iteration, so every decode starts from an empty object.
        PAudienceGetProxyListRsp out;
        uint16_t code = 0;
        benchmark::DoNotOptimize(UnpackMessage(frame, out, code));
        benchmark::DoNotOptimize(out.allocationsByStream.size());
    }
}
BENCHMARK(BM_UnpackAudienceReply);

}  // namespace

BENCHMARK_MAIN();
