// Requests per second through the whole library against a running gateway
// (VELMORA_GATEWAY_URL): launch and video proxy-list requests in turn, each on
// a connection of its own, counted when their completion reaches the host.
//
//   client_e2e_bench --write-bodies DIR   writes one launch and one proxy-list
//                                         request body for a curl comparison
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "client/velmora_impl.h"
#include "codec/wup_packet.h"
#include "messages/kova.h"
#include "netmod/proxy_list_client.h"

namespace {

class CountingCallback : public IVelmoraCallback {
  public:
    void onLaunchResult(const char*, uint32_t, int32_t, const char*, uint32_t) override {}
    void onProxyListResult(int32_t, bool, const char*, uint32_t) override {}
    void onRequestCompleted(bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        changed_.notify_all();
    }
    void waitFor(uint64_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return done_ >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t done_ = 0;
};

void BM_LaunchAndProxyListMix(benchmark::State& state) {
    if (!std::getenv("VELMORA_GATEWAY_URL")) {
        state.SkipWithError("set VELMORA_GATEWAY_URL to a running velmora-gateway");
        return;
    }
    auto dir = std::filesystem::temp_directory_path() / "velmora_e2e_bench";
    std::filesystem::create_directories(dir);
    CountingCallback callback;
    auto* client = new CVelmoraImpl();
    client->setCallback(&callback);
    std::cout.setstate(std::ios::failbit);  // the log-path line of init
    client->init(dir.string().c_str());
    std::cout.clear();

    VpListParams p;
    p.myUid = 1;
    p.streamName = "bench";
    p.streamNameLen = 5;
    const int64_t batch = state.range(0);
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < batch; ++i) {
            if (i % 2)
                client->requestKovaVpList(p);
            else
                client->doLaunch();
        }
        sent += static_cast<uint64_t>(batch);
        callback.waitFor(sent);
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    client->release();
}
BENCHMARK(BM_LaunchAndProxyListMix)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

template <class Req>
void writeBody(const std::filesystem::path& file, const char* servant, const char* func,
               const Req& req) {
    taf::WupPacket packet;
    packet.ServantName = servant;
    packet.FuncName = func;
    packet.iSeq = 1;
    packet.put("tReq", req);
    std::string body;
    packet.encodePacket(body);
    std::ofstream(file, std::ios::binary) << body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-bodies") == 0) {
        std::filesystem::path dir = argv[2];
        KOVA::LiveLaunchReq launch;
        launch.tClient.iField0 = 1;
        launch.tClient.tApp.sMachineId = "0123456789abcdef0123456789abcdef";
        writeBody(dir / "launch.bin", "bootstrap", "doLaunch", launch);
        VpListParams p;
        p.myUid = 1;
        std::string frame;
        if (!tafNetMod::BuildAudienceProxyListReq(p, {"bench"}, frame)) return 1;
        KOVA::GetInfoFromVGReq vp;
        vp.lUid = 1;
        vp.sMsg.assign(frame.begin(), frame.end());
        vp.sProtoName = "zq";
        vp.vStreamName = {"bench"};
        writeBody(dir / "vplist.bin", "mediagateway", "GetInfoFromVG", vp);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
