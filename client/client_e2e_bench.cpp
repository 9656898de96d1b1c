// End-to-end benchmarks of the whole library against a running gateway
// (VELMORA_GATEWAY_URL; for https, VELMORA_CA_FILE trusts its CA), each beside
// a bare libcurl loop posting the same launch body with the same headers.
// The argument keep:1 keeps the connection (the library's VELMORA_KEEP_ALIVE=1,
// libcurl's reuse), keep:0 opens one for every request.
//
//   BM_Launch, BM_Launch_Libcurl          launches per second: 1000 sent at
//                                         once, timed until the last completes
//   BM_LaunchLatency, ..._Libcurl         one launch at a time, each timed from
//                                         the call to its completion, on a new
//                                         client (or easy handle) per iteration:
//                                         first_ms is the mean of the first
//                                         request of each, later_ms the median
//                                         and later_mean_ms the mean of the rest;
//                                         requests counts them all
//   BM_LaunchAndProxyListMix              launch and proxy-list requests in turn
//
// tools/bench-e2e runs them in interleaved rounds beside ApacheBench and wrk,
// on loopback and through tools/delay-relay.
//
//   client_e2e_bench --write-bodies DIR   writes the launch and proxy-list
//                                         request bodies and the headers the
//                                         library sends, for ab, wrk and curl
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <numeric>
#include <vector>

#include "client/proxy_list_client.h"
#include "client/user_agent.h"
#include "client/velmora_impl.h"
#include "codec/wup_packet.h"
#include "common/testing/temp_dir.h"
#include "identity/machine_id.h"
#include "messages/kova.h"

namespace {

constexpr int64_t kBatch = 1000;
// Sequential launches per client in the latency benchmarks, and clients.
constexpr int kPerClient = 10;
constexpr int kClients = 4;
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

// A client logging into a fresh directory, its completions counted; keep
// is its VELMORA_KEEP_ALIVE.
class BenchClient {
  public:
    explicit BenchClient(bool keep) {
        setenv("VELMORA_KEEP_ALIVE", keep ? "1" : "0", 1);  // read by init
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
    BenchClient client(state.range(0) != 0);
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
BENCHMARK(BM_Launch)->ArgName("keep")->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
double mean(const std::vector<double>& v) {
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// Latencies in ms of the first request on each client and of the rest.
struct Latencies {
    std::vector<double> first, later;
    void add(int i, std::chrono::steady_clock::duration took) {
        (i == 0 ? first : later).push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    void report(benchmark::State& state) const {
        state.counters["first_ms"] = mean(first);
        state.counters["later_ms"] = median(later);
        state.counters["later_mean_ms"] = mean(later);
        state.counters["requests"] = static_cast<double>(first.size() + later.size());
    }
};

// kPerClient launches one after the other on a new client per iteration.
void BM_LaunchLatency(benchmark::State& state) {
    if (gatewayUrl(state) == nullptr) return;
    Latencies lat;
    uint64_t failed = 0;
    for (auto _ : state) {
        BenchClient client(state.range(0) != 0);
        for (int i = 0; i < kPerClient; ++i) {
            const auto start = std::chrono::steady_clock::now();
            (*client).doLaunch();
            client.callback().waitFor(static_cast<uint64_t>(i) + 1);
            lat.add(i, std::chrono::steady_clock::now() - start);
        }
        failed += client.callback().failed();
    }
    if (failed != 0) state.SkipWithError("a request failed");
    lat.report(state);
}
BENCHMARK(BM_LaunchLatency)
    ->ArgName("keep")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(kClients)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_LaunchAndProxyListMix(benchmark::State& state) {
    if (gatewayUrl(state) == nullptr) return;
    BenchClient client(true);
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

// The launch body of BM_Launch posted by libcurl itself, with the headers
// the library sends: one easy handle that keeps its connection, or makes a
// fresh one for every request.
class CurlLoop {
  public:
    CurlLoop(const char* url, bool keep) : body_(launchBody()) {
        const std::string ua = "Kv-Ua: " + buildUserAgent();
        const std::string guid = std::string("Kv-Guid: ") + kGuid;
        headers_ = curl_slist_append(headers_, "Content-Type: application/multipart-formdata");
        headers_ = curl_slist_append(headers_, guid.c_str());
        headers_ = curl_slist_append(headers_, ua.c_str());
        curl_ = curl_easy_init();
        curl_easy_setopt(curl_, CURLOPT_URL, url);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_PROXY, "");
        if (!keep) {
            curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
        }
        // The library's trust: the system's CAs and those of VELMORA_CA_FILE.
        if (const char* ca = std::getenv("VELMORA_CA_FILE")) {
            caFile_ = ca;
            curl_easy_setopt(curl_, CURLOPT_SSL_CTX_FUNCTION, &addCaFile);
            curl_easy_setopt(curl_, CURLOPT_SSL_CTX_DATA, &caFile_);
        }
        curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.data());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &discard);
    }
    ~CurlLoop() {
        curl_easy_cleanup(curl_);
        curl_slist_free_all(headers_);
    }
    CurlLoop(const CurlLoop&) = delete;
    CurlLoop& operator=(const CurlLoop&) = delete;

    // One launch; false unless it was answered with 200.
    bool post() {
        long status = 0;
        const bool sent = curl_easy_perform(curl_) == CURLE_OK;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        return sent && status == 200;
    }

  private:
    static CURLcode addCaFile(CURL*, void* sslContext, void* caFile) {
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
        X509_STORE_load_locations(store, static_cast<std::string*>(caFile)->c_str(), nullptr);
        return CURLE_OK;
    }

    std::string body_;
    std::string caFile_;
    curl_slist* headers_ = nullptr;
    CURL* curl_ = nullptr;
};

void BM_Launch_Libcurl(benchmark::State& state) {
    const char* url = gatewayUrl(state);
    if (url == nullptr) return;
    CurlLoop loop(url, state.range(0) != 0);
    bool failed = !loop.post();  // as BM_Launch: the connection is there before the clock
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < kBatch; ++i) failed |= !loop.post();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
    }
    if (failed) state.SkipWithError("a request failed");
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Launch_Libcurl)
    ->ArgName("keep")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_LaunchLatency_Libcurl(benchmark::State& state) {
    const char* url = gatewayUrl(state);
    if (url == nullptr) return;
    Latencies lat;
    bool failed = false;
    for (auto _ : state) {
        CurlLoop loop(url, state.range(0) != 0);
        for (int i = 0; i < kPerClient; ++i) {
            const auto start = std::chrono::steady_clock::now();
            failed |= !loop.post();
            lat.add(i, std::chrono::steady_clock::now() - start);
        }
    }
    if (failed) state.SkipWithError("a request failed");
    lat.report(state);
}
BENCHMARK(BM_LaunchLatency_Libcurl)
    ->ArgName("keep")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(kClients)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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
