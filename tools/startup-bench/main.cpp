// startup-bench: how long the host's thread spends in each call of the
// library, and how long the first launch takes, measured as a host sees
// them: the library is loaded at run time and used only through its
// interface, so that a library file of another commit can be measured by
// the same program.
//
//   startup-bench --lib FILE --log-dir DIR calls [--cycles N]
//       N cycles (10000 by default) of CreateInstance_Velmora, setCallback,
//       init, one call of every request slot, setCallback again, and,
//       once the requests have completed, release; each call timed on the
//       calling thread. Prints per call: the count, median, 99th percentile
//       and worst time, and the first cycle's time; on linux also what the
//       slowest calls (over SLOW_US, 100 by default) met on the way: a
//       wait (a voluntary context switch: a lock or I/O), being preempted
//       (an involuntary one), page faults.
//   startup-bench --lib FILE --log-dir DIR burst [--cycles N]
//       one client, N rounds (10000 by default) of every request slot, each call
//       timed, while the worker runs what the earlier rounds queued (the
//       host waits for the completions every 50 rounds): a host that keeps
//       asking. Printed as for calls.
//   startup-bench --lib FILE --log-dir DIR launch [--after-init MS]
//       one client, its first launch after init (at once, or MS later),
//       timed from the doLaunch call to its completion and from
//       CreateInstance_Velmora to the completion.
//   startup-bench --lib FILE --log-dir DIR stalled [--cycles N] [--after-init MS]
//       N clients (20 by default), each releasing with its launch in flight
//       to a gateway that takes the request and never answers (MS after
//       init, 300 by default): release() timed, as a host that quits while
//       the network hangs sees it. Printed as for calls; every launch must
//       complete, as failed, before release() returns.
//
// The gateway is the one VELMORA_GATEWAY_URL names, as for any host.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_costs.h"
#include "tools/library-loader/library_loader.h"
#include "velmora/velmora.h"

namespace {

using Clock = std::chrono::steady_clock;

class CountingCallback : public IVelmoraCallback {
  public:
    void onLaunchResult(const char*, uint32_t, int32_t, const char*, uint32_t) override {}
    void onProxyListResult(int32_t, bool, const char*, uint32_t) override {}
    void onRequestCompleted(bool success) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        failed_ += success ? 0 : 1;
        if (done_ >= awaited_) changed_.notify_all();
    }
    bool waitFor(uint64_t n, int seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        awaited_ = n;
        return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return done_ >= n; });
    }
    uint64_t failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t done_ = 0, awaited_ = 0, failed_ = 0;
};

// The calls of one cycle, in the order they are made.
enum Call {
    kCreate,
    kSetCallback,
    kInit,
    kDoLaunch,
    kRequestKovaVpList,
    kReportDetailV2,
    kReqAudienceP2PVPList,
    kRequestKovaVpListRecord,
    kReqAudienceP2PVPListText,
    kSetCallbackAgain,
    kRelease,
    kCalls
};
const char* const kNames[kCalls] = {"CreateInstance_Velmora",
                                    "setCallback",
                                    "init",
                                    "doLaunch",
                                    "requestKovaVpList",
                                    "reportDetailV2",
                                    "reqAudienceP2PVPList",
                                    "requestKovaVpListRecord",
                                    "reqAudienceP2PVPListText",
                                    "setCallback(again)",
                                    "release"};
constexpr int kRequestsPerCycle = 6;

struct Sample {
    double us;
    CallCosts costs;
};

// Times one call on this thread, with what it met on the way.
template <class F>
Sample timed(F&& call) {
    const CallCosts before = callCosts();
    const auto start = Clock::now();
    call();
    const auto end = Clock::now();
    return {std::chrono::duration<double, std::micro>(end - start).count(), callCosts() - before};
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// One call of every request slot, each timed.
class Requests {
  public:
    Requests() {
        vp_.myUid = 1;
        vp_.streamName = stream_.data();
        vp_.streamNameLen = static_cast<uint32_t>(stream_.size());
        record_.myUid = 1;
        record_.streamName = stream_.data();
        record_.streamNameLen = static_cast<uint32_t>(stream_.size());
    }
    void send(IVelmora* client, std::vector<Sample> (&samples)[kCalls]) {
        samples[kDoLaunch].push_back(timed([&] { client->doLaunch(); }));
        samples[kRequestKovaVpList].push_back(timed([&] { client->requestKovaVpList(vp_); }));
        samples[kReportDetailV2].push_back(
            timed([&] { client->reportDetailV2(1, "bench.metric", &dim_, 1, &field_, 1); }));
        samples[kReqAudienceP2PVPList].push_back(
            timed([&] { velmoraP2P(client)->reqAudienceP2PVPList(stream_, 2000000, 1); }));
        samples[kRequestKovaVpListRecord].push_back(
            timed([&] { velmoraText(client)->requestKovaVpListRecord(&record_); }));
        samples[kReqAudienceP2PVPListText].push_back(timed([&] {
            velmoraText(client)->reqAudienceP2PVPListText(
                stream_.data(), static_cast<uint32_t>(stream_.size()), 2000000, 1);
        }));
    }

  private:
    const std::string stream_ = "bench-stream";
    VpListParams vp_;
    VpListRecord record_;
    MetricDimensionItem dim_ = {"platform", "bench"};
    MetricFieldItem field_ = {"fps", 60};
};

// One line per call: count, median, 99th percentile, worst, first; how many
// took over SLOW_US (100) us, and of those how many waited, were preempted,
// took page faults.
void report(const std::vector<Sample> (&samples)[kCalls]) {
    const char* slowText = std::getenv("SLOW_US");
    const double slowUs = slowText != nullptr ? std::atof(slowText) : 100.0;
    std::printf(
        "# call count median_us p99_us worst_us first_us slow waited preempted faulted worked "
        "(slow: over %g us; worked: on the processor for half of it or more)\n",
        slowUs);
    for (int c = 0; c < kCalls; ++c) {
        if (samples[c].empty()) continue;
        std::vector<double> us;
        size_t slow = 0, waited = 0, preempted = 0, faulted = 0, worked = 0;
        for (const Sample& s : samples[c]) {
            us.push_back(s.us);
            if (s.us <= slowUs) continue;
            ++slow;
            waited += s.costs.voluntarySwitches > 0;
            preempted += s.costs.involuntarySwitches > 0;
            faulted += s.costs.pageFaults > 0;
            worked += static_cast<double>(s.costs.cpuNs) > 500.0 * s.us;
        }
        std::printf("call %s %zu %.1f %.1f %.1f %.1f %zu %zu %zu %zu %zu\n", kNames[c], us.size(),
                    percentile(us, 0.5), percentile(us, 0.99), percentile(us, 1.0), us.front(),
                    slow, waited, preempted, faulted, worked);
    }
}

int finish(CountingCallback& callback, const std::vector<Sample> (&samples)[kCalls]) {
    report(samples);
    const uint64_t failed = callback.failed();
    std::printf("failed %llu\n", static_cast<unsigned long long>(failed));
    return failed == 0 ? 0 : 1;
}

int calls(CreateInstance_Velmora_fn create, const std::string& logDir, int cycles) {
    std::vector<Sample> samples[kCalls];
    CountingCallback callback;
    Requests requests;
    uint64_t sent = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        IVelmora* client = nullptr;
        samples[kCreate].push_back(timed([&] { client = create(); }));
        if (client == nullptr) {
            std::fprintf(stderr, "startup-bench: no client\n");
            return 1;
        }
        samples[kSetCallback].push_back(timed([&] { client->setCallback(&callback); }));
        samples[kInit].push_back(timed([&] { client->init(logDir.c_str()); }));
        requests.send(client, samples);
        samples[kSetCallbackAgain].push_back(timed([&] { client->setCallback(&callback); }));
        sent += kRequestsPerCycle;
        if (!callback.waitFor(sent, 60)) {
            std::fprintf(stderr, "startup-bench: no completion within 60 s (cycle %d)\n", cycle);
            return 1;
        }
        samples[kRelease].push_back(timed([&] { client->release(); }));
    }
    return finish(callback, samples);
}

int burst(CreateInstance_Velmora_fn create, const std::string& logDir, int rounds) {
    std::vector<Sample> samples[kCalls];
    CountingCallback callback;
    Requests requests;
    IVelmora* client = create();
    if (client == nullptr) return 1;
    client->setCallback(&callback);
    client->init(logDir.c_str());
    uint64_t sent = 0;
    bool done = true;
    for (int round = 0; round < rounds && done; ++round) {
        requests.send(client, samples);
        sent += kRequestsPerCycle;
        if (round % 50 == 49 || round + 1 == rounds) done = callback.waitFor(sent, 60);
    }
    client->release();
    if (!done) {
        std::fprintf(stderr, "startup-bench: no completion within 60 s\n");
        return 1;
    }
    return finish(callback, samples);
}

int launch(CreateInstance_Velmora_fn create, const std::string& logDir, int afterInitMs) {
    CountingCallback callback;
    const auto start = Clock::now();
    IVelmora* client = create();
    const auto created = Clock::now();
    if (client == nullptr) return 1;
    client->setCallback(&callback);
    const auto initStart = Clock::now();
    client->init(logDir.c_str());
    const auto initEnd = Clock::now();
    if (afterInitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(afterInitMs));
    const auto sent = Clock::now();
    client->doLaunch();
    const bool done = callback.waitFor(1, 60);
    const auto completed = Clock::now();
    client->release();
    if (!done || callback.failed() != 0) {
        std::fprintf(stderr, "startup-bench: the launch %s\n",
                     done ? "failed" : "did not complete");
        return 1;
    }
    using Ms = std::chrono::duration<double, std::milli>;
    std::printf(
        "launch after_init_ms %d create_ms %.3f init_ms %.3f launch_ms %.3f total_ms %.3f\n",
        afterInitMs, Ms(created - start).count(), Ms(initEnd - initStart).count(),
        Ms(completed - sent).count(), Ms(completed - start).count() - afterInitMs);
    return 0;
}

int stalled(CreateInstance_Velmora_fn create, const std::string& logDir, int cycles,
            int afterInitMs) {
    std::vector<Sample> samples[kCalls];
    CountingCallback callback;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        IVelmora* client = create();
        if (client == nullptr) return 1;
        client->setCallback(&callback);
        client->init(logDir.c_str());
        client->doLaunch();
        std::this_thread::sleep_for(std::chrono::milliseconds(afterInitMs));
        samples[kRelease].push_back(timed([&] { client->release(); }));
        // The launch was aborted: it completed, as failed, before release()
        // returned.
        if (!callback.waitFor(static_cast<uint64_t>(cycle) + 1, 0) ||
            callback.failed() != static_cast<uint64_t>(cycle) + 1) {
            std::fprintf(stderr, "startup-bench: the launch of cycle %d %s\n", cycle,
                         callback.failed() == static_cast<uint64_t>(cycle) ? "did not complete"
                                                                           : "succeeded");
            return 1;
        }
    }
    report(samples);
    return 0;
}

void usage() {
    std::fprintf(stderr,
                 "usage: startup-bench --lib FILE --log-dir DIR calls|burst [--cycles N]\n"
                 "       startup-bench --lib FILE --log-dir DIR launch [--after-init MS]\n"
                 "       startup-bench --lib FILE --log-dir DIR stalled [--cycles N] "
                 "[--after-init MS]\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string lib, logDir = ".", mode;
    int cycles = -1, afterInitMs = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--lib" && hasValue) {
            lib = argv[++i];
        } else if (a == "--log-dir" && hasValue) {
            logDir = argv[++i];
        } else if (a == "--cycles" && hasValue) {
            cycles = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--after-init" && hasValue) {
            afterInitMs = std::max(0, std::atoi(argv[++i]));
        } else if (mode.empty() &&
                   (a == "calls" || a == "burst" || a == "launch" || a == "stalled")) {
            mode = a;
        } else {
            usage();
            return 2;
        }
    }
    if (mode.empty()) {
        usage();
        return 2;
    }
    LibraryLoader loader;
    std::string error;
    if (!loader.load(lib.empty() ? LibraryLoader::defaultPath() : lib, &error)) {
        std::fprintf(stderr, "startup-bench: %s\n", error.c_str());
        return 1;
    }
    // init prints the log path; the figures go to standard output too.
    std::fflush(stdout);
    if (mode == "stalled")
        return stalled(loader.factory(), logDir, cycles < 0 ? 20 : cycles,
                       afterInitMs < 0 ? 300 : afterInitMs);
    if (cycles < 0) cycles = 10000;
    if (mode == "calls") return calls(loader.factory(), logDir, cycles);
    if (mode == "burst") return burst(loader.factory(), logDir, cycles);
    return launch(loader.factory(), logDir, std::max(0, afterInitMs));
}
