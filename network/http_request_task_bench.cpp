/*
 * Benchmarks HttpRequestTask against a loopback server in two ways. The first measures the rate of
 * a thousand sequential small POSTs, using a fresh task for each iteration. The second measures
 * the cost of Post on the calling thread while the worker is stuck on an exchange that is never
 * answered. CountingSink is shared with the worker thread, so the benchmark can wait for a given
 * number of completions.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "network/http_request.h"
#include "network/http_request_task.h"
#include "network/testing/loopback_server.h"

namespace {

using tools::network::HttpRequest;
using tools::network::HttpRequestTask;
using velmora::testing::LoopbackServer;
using velmora::testing::Reply;

// Accepts every header and chunk; only completions are counted.
class CountingSink : public tools::network::IHttpReqSink {
  public:
    bool OnHttpReqReceiveHeader(uint32_t, uint32_t, const wchar_t*, uint32_t) override {
        return true;
    }
    bool OnHttpReqReceive(const uint8_t*, uint32_t, uint32_t) override { return true; }
    // Runs on the worker thread; notify_all wakes WaitFor on the benchmark thread.
    void OnHttpReqCompleted(bool success, const wchar_t*, uint32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        failed_ += success ? 0 : 1;
        changed_.notify_all();
    }
    // Returns once n completions, failed ones included, have arrived; a request that never
    // completes blocks it forever.
    void WaitFor(uint64_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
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
    uint64_t failed_ = 0;
};

std::shared_ptr<HttpRequest> SmallPost(const std::string& url) {
    auto request = std::make_shared<HttpRequest>(url, "bench");
    request->AddHeader("Content-Type", "application/multipart-formdata");
    // 200 bytes, the first three set and the rest zero; static, so every request reads the same
    // array.
    static const char body[200] = {1, 2, 3};
    request->SetBody(body, sizeof(body));
    return request;
}

// 1,000 sequential small POSTs through the task, one connection each.
void BM_SequentialSmallPosts(benchmark::State& state) {
    LoopbackServer server;
    server.SetDefaultReply(Reply::WithBody(std::string(64, 'r')));
    const std::string url = server.Url("/gw");
    constexpr int kRequests = 1000;
    uint64_t failed = 0;
    for (auto _ : state) {
        CountingSink sink;
        // A new task each iteration, so the timing includes starting the worker and joining it on
        // destruction.
        HttpRequestTask task;
        task.Start(&sink);
        for (int i = 0; i < kRequests; ++i) task.Post(SmallPost(url));
        sink.WaitFor(kRequests);
        failed += sink.failed();
    }
    // kIsRate divides by elapsed time: 3 iterations of 1000 requests in 1.5 s give 2000 per
    // second.
    state.counters["requests_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kRequests), benchmark::Counter::kIsRate);
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_SequentialSmallPosts)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cost of Post on the calling thread while the worker is held up by a
// server that does not answer.
void BM_PostWhileWorkerBusy(benchmark::State& state) {
    LoopbackServer server;
    server.PushReply(Reply::Silent());
    CountingSink sink;
    auto task = std::make_unique<HttpRequestTask>();
    task->Start(&sink);
    task->Post(SmallPost(server.Url("/busy")));
    // Waits up to 10000 ms until the server sees /busy, so the worker is inside its exchange
    // before timing starts.
    server.WaitForRequests(1, 10000);
    auto request = SmallPost(server.Url("/queued"));
    // Past the waiting limit these posts are refused and merged into one entry, so most iterations
    // time the refusal path.
    for (auto _ : state) task->Post(request);
    // Closing the silent connection ends the busy request; the queue is dropped.
    server.Stop();
    task.reset();
}
BENCHMARK(BM_PostWhileWorkerBusy)->Iterations(2000000);

}  // namespace

BENCHMARK_MAIN();
