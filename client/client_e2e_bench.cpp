// Requests per second through the whole library against a running gateway
// (VELMORA_GATEWAY_URL), each request on a connection of its own and counted
// when its completion reaches the host: launches alone, and launch and video
// proxy-list requests in turn. Beside them, a bare libcurl loop posting the
// same launch body with the same headers on a fresh connection each time.
// tools/bench-e2e runs them in interleaved rounds beside ApacheBench.
//
//   client_e2e_bench --write-bodies DIR   writes the launch and proxy-list
//                                         request bodies and the headers the
//                                         library sends, for ab and curl
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "client/proxy_list_client.h"
#include "client/user_agent.h"
#include "client/velmora_impl.h"
#include "codec/wup_packet.h"
#include "common/testing/temp_dir.h"
#include "identity/machine_id.h"
#include "messages/kova.h"

namespace {

constexpr int64_t kBatch = 1000;
// A launch reply's guid is 32 hex digits; later requests carry one.
constexpr char kGuid[] = "0123456789abcdef0123456789abcdef";

// Counts completions; the waiting host thread is woken once, when the count
// it waits for is reached, so that the host costs little beside the library.
class CountingCallback : public IVelmoraCallback {
  public:
    void onLaunchResult(const char*, uint32_t, int32_t, const char*, uint32_t) override {}
    void onProxyListResult(int32_t, bool, const char*, uint32_t) override {}
    void onRequestCompleted(bool success) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        failed_ += success ? 0 : 1;
        if (done_ == awaited_) changed_.notify_all();
    }
    void waitFor(uint64_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        awaited_ = n;
        changed_.wait(lock, [&] { return done_ >= n; });
    }
    uint64_t failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t done_ = 0;
    uint64_t awaited_ = 0;
    uint64_t failed_ = 0;
};

const char* gatewayUrl(benchmark::State& state) {
    const char* url = std::getenv("VELMORA_GATEWAY_URL");
    if (url == nullptr) state.SkipWithError("set VELMORA_GATEWAY_URL to a running velmora-gateway");
    return url;
}

// A client logging into a fresh directory, its completions counted.
class BenchClient {
  public:
    BenchClient() {
        client_ = new CVelmoraImpl();
        client_->setCallback(&callback_);
        std::cout.setstate(std::ios::failbit);  // the log-path line of init
        client_->init(dir_.path().string().c_str());
        std::cout.clear();
    }
    ~BenchClient() { client_->release(); }
    BenchClient(const BenchClient&) = delete;
    BenchClient& operator=(const BenchClient&) = delete;

    CVelmoraImpl& operator*() { return *client_; }
    CountingCallback& callback() { return callback_; }

  private:
    velmora::testing::TempDir dir_{"velmora_e2e_bench"};
    CountingCallback callback_;
    CVelmoraImpl* client_;
};

// One round of kBatch launches, sent as fast as the host can and timed until
// the last completion.
void BM_Launch(benchmark::State& state) {
    if (gatewayUrl(state) == nullptr) return;
    BenchClient client;
    // The first launch gives the guid that later requests carry.
    (*client).doLaunch();
    client.callback().waitFor(1);
    uint64_t sent = 1;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < kBatch; ++i) (*client).doLaunch();
        sent += kBatch;
        client.callback().waitFor(sent);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
    }
    if (client.callback().failed() != 0) state.SkipWithError("a request failed");
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Launch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LaunchAndProxyListMix(benchmark::State& state) {
    if (gatewayUrl(state) == nullptr) return;
    BenchClient client;
    VpListParams p;
    p.myUid = 1;
    p.streamName = "bench";
    p.streamNameLen = 5;
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kBatch; ++i) {
            if (i % 2)
                (*client).requestKovaVpList(p);
            else
                (*client).doLaunch();
        }
        sent += static_cast<uint64_t>(kBatch);
        client.callback().waitFor(sent);
    }
    if (client.callback().failed() != 0) state.SkipWithError("a request failed");
    state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_LaunchAndProxyListMix)->Unit(benchmark::kMillisecond)->UseRealTime();

template <class Req>
std::string requestBody(const char* servant, const char* func, const Req& req) {
    taf::WupPacket packet;
    packet.ServantName = servant;
    packet.FuncName = func;
    packet.iSeq = 1;
    packet.put("tReq", req);
    std::string body;
    packet.encodePacket(body);
    return body;
}

std::string launchBody() {
    KOVA::LiveLaunchReq launch;
    launch.tClient.iField0 = 1;
    launch.tClient.tApp.sMachineId = identity::getMachineId();
    return requestBody("bootstrap", "doLaunch", launch);
}

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// The launch body of BM_Launch posted by libcurl itself: one easy handle, a
// fresh connection for every request, the headers the library sends.
void BM_Launch_Libcurl(benchmark::State& state) {
    const char* url = gatewayUrl(state);
    if (url == nullptr) return;
    const std::string body = launchBody();
    const std::string ua = "Kv-Ua: " + buildUserAgent();
    const std::string guid = std::string("Kv-Guid: ") + kGuid;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/multipart-formdata");
    headers = curl_slist_append(headers, guid.c_str());
    headers = curl_slist_append(headers, ua.c_str());
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    bool failed = false;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < kBatch; ++i) {
            long status = 0;
            failed |= curl_easy_perform(curl) != CURLE_OK;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            failed |= status != 200;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
    }
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (failed) state.SkipWithError("a request failed");
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Launch_Libcurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int writeBodies(const std::filesystem::path& dir) {
    std::ofstream(dir / "launch.bin", std::ios::binary) << launchBody();
    VpListParams p;
    p.myUid = 1;
    std::string frame;
    if (!tafNetMod::BuildAudienceProxyListReq(p, {"bench"}, frame)) return 1;
    KOVA::GetInfoFromVGReq vp;
    vp.lUid = 1;
    vp.sMsg.assign(frame.begin(), frame.end());
    vp.sProtoName = "zq";
    vp.vStreamName = {"bench"};
    std::ofstream(dir / "vplist.bin", std::ios::binary)
        << requestBody("mediagateway", "GetInfoFromVG", vp);
    std::ofstream(dir / "headers.txt")
        << "Kv-Guid: " << kGuid << "\nKv-Ua: " << buildUserAgent() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-bodies") == 0) return writeBodies(argv[2]);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
