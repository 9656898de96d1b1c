// velmora-soak: the library under network faults, used as a host uses it.
// It loads the library at run time and runs many client lifetimes in turn
// against tools/fault-proxy, which stands before the gateway and gives each
// request a fate:
//
//   velmora-soak --gateway URL --events FILE [--requests N] [--seed N]
//                [--per-lifetime MIN-MAX] [--timeout-ms MS] [--log-dir DIR]
//                [--lib PATH] [--handle-slack N] [--memory-slack-mib N]
//                [--release-limit-ms MS]
//
// URL is the proxy's, FILE its event log. Each lifetime creates a client,
// initialises it, makes MIN to MAX mixed requests and waits for them, then
// releases it; one lifetime in three after the first three is released at a
// random moment instead. Lifetimes alternate between a kept connection and
// a fresh one per request, and each puts a label of its own in its gateway
// URL, by which the proxy's event log tells its requests apart. Checked:
//   - exactly one completion per request (no more than the requests of a
//     lifetime released at random: those not yet started are dropped);
//   - the successes are the whole 200 replies the proxy delivered (a
//     lifetime released at random may have had one more delivered as
//     release() ended its request; on Windows a cut chunked reply may
//     count as a success too, as WinInet cannot always tell it from a
//     whole one: see chunkedCutMayPass);
//   - release() returns within --release-limit-ms (1000) and no callback
//     comes after it;
//   - after the first three lifetimes, open descriptors (linux) or handles
//     (Windows) stay within --handle-slack (4) of what they were, and on
//     linux resident memory within --memory-slack-mib (8).
// The seed decides the lifetimes, their requests and when to release; the
// proxy's seed its fates. Prints a line per lifetime, the counts of the
// fates, and, when a check fails, the seed that replays the run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "soak_process.h"
#include "tools/library-loader/library_loader.h"
#include "velmora/velmora.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// What the proxy's event log says of the requests of one label.
struct LabelCounts {
    uint64_t begun = 0;
    uint64_t ended = 0;
    uint64_t whole200 = 0;
    std::map<std::string, uint64_t> fates;
};

// The proxy's event log ("begin N LABEL", "end N LABEL FATE STATUS WHOLE"),
// read as it grows.
class ProxyEvents {
  public:
    explicit ProxyEvents(std::string path) : path_(std::move(path)) {}

    // Reads the lines appended since the last call.
    void update() {
        std::ifstream in(path_, std::ios::binary);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset_ += more.size();
        partial_ += more;
        size_t start = 0;
        for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1)
            take(partial_.substr(start, end - start));
        partial_.erase(0, start);
    }
    const LabelCounts& label(const std::string& name) { return labels_[name]; }
    const LabelCounts& total() const { return total_; }

  private:
    void take(const std::string& line) {
        std::istringstream in(line);
        std::string kind, n, label, fate;
        int status = 0, whole = 0;
        in >> kind >> n >> label;
        LabelCounts& l = labels_[label];
        if (kind == "begin") {
            ++l.begun;
            ++total_.begun;
        } else if (kind == "end" && (in >> fate >> status >> whole)) {
            const bool whole200 = whole == 1 && status == 200;
            for (LabelCounts* c : {&l, &total_}) {
                ++c->ended;
                ++c->fates[fate];
                c->whole200 += whole200;
            }
        }
    }

    std::string path_;
    uint64_t offset_ = 0;
    std::string partial_;
    std::map<std::string, LabelCounts> labels_;
    LabelCounts total_;
};

// Wakes the soak when a completion comes. One for all lifetimes: a
// condition variable holds handles of its own on Windows, which a
// lifetime's callback, kept to the end, must not.
struct Waker {
    std::mutex mutex;
    std::condition_variable changed;
};

// The host's callback of one lifetime. It outlives its client, so that a
// call after release() is counted rather than lost.
class SoakCallback final : public IVelmoraCallback {
  public:
    explicit SoakCallback(Waker& waker) : waker_(waker) {}

    void onLaunchResult(const char*, uint32_t, int32_t, const char*, uint32_t) override {
        if (released_) ++late_;
    }
    void onProxyListResult(int32_t, bool, const char*, uint32_t) override {
        if (released_) ++late_;
    }
    void onRequestCompleted(bool success) override {
        if (released_) ++late_;
        if (success) ++successes_;
        std::lock_guard<std::mutex> lock(waker_.mutex);
        ++completions_;
        waker_.changed.notify_all();
    }

    // Waits until `count` completions came, or none came for `quietSeconds`.
    bool waitCompletions(uint64_t count, int quietSeconds) {
        std::unique_lock<std::mutex> lock(waker_.mutex);
        for (;;) {
            const uint64_t before = completions_;
            if (!waker_.changed.wait_for(lock, std::chrono::seconds(quietSeconds), [&] {
                    return completions_ >= count || completions_ != before;
                }))
                return false;
            if (completions_ >= count) return true;
        }
    }
    void markReleased() { released_ = true; }
    uint64_t completions() const { return completions_; }
    uint64_t successes() const { return successes_; }
    uint64_t late() const { return late_; }

  private:
    Waker& waker_;
    std::atomic<uint64_t> completions_{0};
    std::atomic<uint64_t> successes_{0};
    std::atomic<bool> released_{false};
    std::atomic<uint64_t> late_{0};
};

struct Options {
    std::string lib = LibraryLoader::defaultPath();
    std::string gateway;
    std::string events;
    std::string logDir = ".";
    uint64_t requests = 3000;
    uint64_t seed = 1;
    uint64_t perMin = 150;
    uint64_t perMax = 400;
    unsigned timeoutMs = 1000;
    uint64_t handleSlack = 4;
    uint64_t memorySlackMib = 8;
    double releaseLimitMs = 1000;
};

struct Lifetime {
    int index = 0;
    bool kept = false;
    bool atRandom = false;  // released at a random moment
    uint64_t requests = 0;  // made
    std::string label;
    std::unique_ptr<SoakCallback> callback;
    bool deliveriesFailed = false;  // reported already
};

constexpr int kWarmUpLifetimes = 3;
// A lifetime that ran to its end with no completion for this long fails.
constexpr int kQuietSeconds = 60;

const char* const kStreams[] = {"demo-stream", "soak-stream", "街角-live", ""};

// One request of a random kind, through every kind of slot.
void makeRequest(IVelmora* client, std::mt19937_64& rng) {
    const std::string stream = kStreams[rng() % std::size(kStreams)];
    const uint64_t uid = 10000 + rng() % 1000;
    switch (rng() % 7) {
        case 0:
        case 1:
            client->doLaunch();
            break;
        case 2:
        case 3: {
            VpListParams p;
            p.isAnchor = rng() % 2 == 0;
            p.appId = 66;
            p.codeRate = 2000;
            p.myUid = uid;
            p.streamName = stream.data();
            p.streamNameLen = static_cast<uint32_t>(stream.size());
            client->requestKovaVpList(p);
            break;
        }
        case 4: {
            VpListRecord r;
            r.appId = 66;
            r.myUid = uid;
            r.streamName = stream.data();
            r.streamNameLen = static_cast<uint32_t>(stream.size());
            velmoraText(client)->requestKovaVpListRecord(&r);
            break;
        }
        case 5:
            if (rng() % 2) {
                velmoraP2P(client)->reqAudienceP2PVPList(stream, 2000000, uid);
            } else {
                velmoraText(client)->reqAudienceP2PVPListText(
                    stream.data(), static_cast<uint32_t>(stream.size()), 2000000, uid);
            }
            break;
        default: {
            MetricDimensionItem dims[2] = {{"platform", "soak"}, {"codec", "h264"}};
            MetricFieldItem fields[2] = {{"fps", 59.94}, {"bitrate_kbps", 2500}};
            client->reportDetailV2(uid, "soak.fps", dims, 2, fields, 2);
            break;
        }
    }
}

bool parseRange(const std::string& text, uint64_t* lo, uint64_t* hi) {
    char* end = nullptr;
    *lo = std::strtoull(text.c_str(), &end, 10);
    if (*end != '-') return false;
    *hi = std::strtoull(end + 1, &end, 10);
    return *end == '\0' && *lo >= 1 && *lo <= *hi;
}

void usage() {
    std::fprintf(stderr,
                 "usage: velmora-soak --gateway URL --events FILE [--requests N] [--seed N]\n"
                 "                    [--per-lifetime MIN-MAX] [--timeout-ms MS] [--log-dir DIR]\n"
                 "                    [--lib PATH] [--handle-slack N] [--memory-slack-mib N]\n"
                 "                    [--release-limit-ms MS]\n");
}

class Soak {
  public:
    explicit Soak(const Options& o) : o_(o), rng_(o.seed), events_(o.events) {}

    int run(CreateInstance_Velmora_fn factory) {
        std::printf("soak: seed %llu, %llu requests, %llu to %llu a lifetime, time-out %u ms\n",
                    ull(o_.seed), ull(o_.requests), ull(o_.perMin), ull(o_.perMax), o_.timeoutMs);
        setEnvironment("VELMORA_TIMEOUT_MS", std::to_string(o_.timeoutMs));
        const auto start = Clock::now();
        uint64_t made = 0;
        while (made < o_.requests) {
            Lifetime& l = lifetimes_.emplace_back();
            l.index = static_cast<int>(lifetimes_.size());
            l.kept = l.index % 2 == 1;
            l.atRandom = l.index > kWarmUpLifetimes && rng_() % 3 == 0;
            l.requests =
                std::min(o_.requests - made, o_.perMin + rng_() % (o_.perMax - o_.perMin + 1));
            l.label = "/soak-" + std::to_string(o_.seed) + "-" + std::to_string(l.index);
            l.callback = std::make_unique<SoakCallback>(waker_);
            made += l.requests;
            if (!live(factory, l)) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        recheck();
        report(msSince(start) / 1000);
        return problems_ == 0 ? 0 : 1;
    }

  private:
    static unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

    void problem(const Lifetime& l, const std::string& what) {
        ++problems_;
        std::printf("soak: FAILED: lifetime %d (%s%s): %s\n", l.index, l.kept ? "kept" : "fresh",
                    l.atRandom ? ", released at random" : "", what.c_str());
    }

    // One lifetime; false when the library made no client.
    bool live(CreateInstance_Velmora_fn factory, Lifetime& l) {
        setEnvironment("VELMORA_KEEP_ALIVE", l.kept ? "1" : "0");
        setEnvironment("VELMORA_GATEWAY_URL", o_.gateway + l.label);
        const auto begin = Clock::now();
        IVelmora* client = factory();
        if (client == nullptr) {
            problem(l, "CreateInstance_Velmora returned null");
            return false;
        }
        client->setCallback(l.callback.get());
        client->init(o_.logDir.c_str());
        for (uint64_t i = 0; i < l.requests; ++i) makeRequest(client, rng_);
        double waitedMs = 0;
        if (l.atRandom) {
            const double perRequest = fullRequests_ ? fullMs_ / fullRequests_ : 5.0;
            const double delay =
                std::uniform_real_distribution<double>(0, perRequest * l.requests)(rng_);
            std::this_thread::sleep_for(
                std::chrono::microseconds(static_cast<int64_t>(delay * 1000)));
            waitedMs = delay;
        } else if (!l.callback->waitCompletions(l.requests, kQuietSeconds)) {
            problem(l, "no completion for " + std::to_string(kQuietSeconds) + " s, " +
                           std::to_string(l.callback->completions()) + " of " +
                           std::to_string(l.requests));
        }
        const auto releasing = Clock::now();
        client->release();
        const double releaseMs = msSince(releasing);
        l.callback->markReleased();
        if (!l.atRandom) {
            fullMs_ += std::chrono::duration<double, std::milli>(releasing - begin).count();
            fullRequests_ += l.requests;
        }
        maxReleaseMs_ = std::max(maxReleaseMs_, releaseMs);
        if (releaseMs > o_.releaseLimitMs) {
            char text[96];
            std::snprintf(text, sizeof text, "release() took %.0f ms", releaseMs);
            problem(l, text);
        }

        const uint64_t completions = l.callback->completions();
        const uint64_t successes = l.callback->successes();
        if (l.atRandom ? completions > l.requests : completions != l.requests)
            problem(l, std::to_string(completions) + " completions for " +
                           std::to_string(l.requests) + " requests");
        settle(l);
        checkDeliveries(l, successes);

        const ProcessCounts now = measureProcess();
        if (l.index == kWarmUpLifetimes) baseline_ = now;
        if (l.index > kWarmUpLifetimes) {
            const int64_t handles =
                static_cast<int64_t>(now.handles) - static_cast<int64_t>(baseline_.handles);
            const int64_t resident = static_cast<int64_t>(now.residentBytes) -
                                     static_cast<int64_t>(baseline_.residentBytes);
            maxHandleGrowth_ = std::max(maxHandleGrowth_, handles);
            maxResidentGrowth_ = std::max(maxResidentGrowth_, resident);
            if (handles > static_cast<int64_t>(o_.handleSlack))
                problem(l, std::string(handleKind()) + " grew by " + std::to_string(handles) +
                               " since lifetime " + std::to_string(kWarmUpLifetimes));
            if (now.residentBytes != 0 && resident > static_cast<int64_t>(o_.memorySlackMib << 20))
                problem(l, "resident memory grew by " + std::to_string(resident >> 10) +
                               " KiB since lifetime " + std::to_string(kWarmUpLifetimes));
        }
        const LabelCounts& proxy = events_.label(l.label);
        std::printf(
            "lifetime %d: %s, %llu requests, %s%llu completions, %llu successes; proxy: %llu "
            "requests, %llu whole 200; release %.0f ms; %s %llu, resident %.1f MiB\n",
            l.index, l.kept ? "kept" : "fresh", ull(l.requests),
            l.atRandom ? ("released at random after " + std::to_string(static_cast<int>(waitedMs)) +
                          " ms, ")
                             .c_str()
                       : "",
            ull(completions), ull(successes), ull(proxy.ended), ull(proxy.whole200), releaseMs,
            handleKind(), ull(now.handles), now.residentBytes / 1048576.0);
        std::fflush(stdout);
        return true;
    }

    // Waits until the proxy has ended every request of the lifetime that it
    // began. Each request it answers was begun before its answer went out,
    // so once a lifetime's completions are in, its counts are final; the
    // end line of a request may still follow the client's completion.
    void settle(const Lifetime& l) {
        const auto start = Clock::now();
        for (;;) {
            events_.update();
            const LabelCounts& c = events_.label(l.label);
            if (c.begun == c.ended || msSince(start) > 20000) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // The successes a lifetime may have beyond the whole 200 replies: its
    // cut chunked replies, where the library cannot always see the cut
    // (WinInet).
    static uint64_t unseen(const Lifetime&, const LabelCounts& c) {
        if (!chunkedCutMayPass()) return 0;
        const auto it = c.fates.find("cut-chunked");
        return it == c.fates.end() ? 0 : it->second;
    }

    void checkDeliveries(Lifetime& l, uint64_t successes) {
        const LabelCounts& c = events_.label(l.label);
        const uint64_t slack = unseen(l, c);
        const bool ok = l.atRandom ? c.whole200 + slack >= successes && c.whole200 <= successes + 1
                                   : c.whole200 <= successes && successes <= c.whole200 + slack;
        if (ok && c.begun == c.ended) return;
        l.deliveriesFailed = true;
        std::string fates;
        for (const auto& [name, count] : c.fates) fates += " " + name + " " + std::to_string(count);
        problem(l, std::to_string(successes) + " successes, the proxy delivered " +
                       std::to_string(c.whole200) + " whole 200 replies (" +
                       std::to_string(c.begun - c.ended) + " unanswered; fates:" + fates + ")");
    }

    // Once the last lifetime has settled: no lifetime's count moved, and no
    // callback came after its release().
    void recheck() {
        events_.update();
        for (const Lifetime& l : lifetimes_) {
            if (l.callback->late() != 0)
                problem(l, std::to_string(l.callback->late()) + " callbacks after release()");
            const LabelCounts& c = events_.label(l.label);
            const uint64_t s = l.callback->successes();
            const uint64_t slack = unseen(l, c);
            if (!l.deliveriesFailed && (l.atRandom ? c.whole200 > s + 1 || s > c.whole200 + slack
                                                   : c.whole200 > s || s > c.whole200 + slack))
                problem(l, "later, the proxy counts " + std::to_string(c.whole200) +
                               " whole 200 replies for " + std::to_string(s) + " successes");
        }
    }

    void report(double seconds) {
        uint64_t requests = 0, completions = 0, successes = 0, atRandom = 0;
        for (const Lifetime& l : lifetimes_) {
            requests += l.requests;
            completions += l.callback->completions();
            successes += l.callback->successes();
            atRandom += l.atRandom;
        }
        const LabelCounts& t = events_.total();
        std::printf("soak: %llu requests in %zu lifetimes (%llu released at random), %.0f s\n",
                    ull(requests), lifetimes_.size(), ull(atRandom), seconds);
        std::printf(
            "soak: %llu completions, %llu successes; the proxy: %llu requests, %llu "
            "whole 200 replies\n",
            ull(completions), ull(successes), ull(t.ended), ull(t.whole200));
        std::string fates;
        for (const auto& [name, count] : t.fates)
            fates += (fates.empty() ? " " : ", ") + name + " " + std::to_string(count);
        std::printf("soak: fates:%s\n", fates.c_str());
        std::printf(
            "soak: release() took %.0f ms at most; after lifetime %d: %s grew by %lld at "
            "most, resident memory by %.1f MiB\n",
            maxReleaseMs_, kWarmUpLifetimes, handleKind(), static_cast<long long>(maxHandleGrowth_),
            maxResidentGrowth_ / 1048576.0);
        if (problems_ == 0) {
            std::printf("soak: passed\n");
        } else {
            std::printf("soak: FAILED (%d problems); seed %llu replays the run\n", problems_,
                        ull(o_.seed));
        }
        std::fflush(stdout);
    }

    const Options& o_;
    Waker waker_;
    std::mt19937_64 rng_;
    ProxyEvents events_;
    std::vector<Lifetime> lifetimes_;
    int problems_ = 0;
    double fullMs_ = 0;
    uint64_t fullRequests_ = 0;
    double maxReleaseMs_ = 0;
    ProcessCounts baseline_;
    int64_t maxHandleGrowth_ = 0;
    int64_t maxResidentGrowth_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            usage();
            return a == "-h" || a == "--help" ? 0 : 2;
        }
        const std::string v = argv[++i];
        const uint64_t number = std::strtoull(v.c_str(), nullptr, 10);
        if (a == "--gateway") {
            o.gateway = v;
        } else if (a == "--events") {
            o.events = v;
        } else if (a == "--requests" && number > 0) {
            o.requests = number;
        } else if (a == "--seed") {
            o.seed = number;
        } else if (a == "--per-lifetime" && parseRange(v, &o.perMin, &o.perMax)) {
        } else if (a == "--timeout-ms" && number >= 1000 && number <= 300000) {
            o.timeoutMs = static_cast<unsigned>(number);
        } else if (a == "--log-dir") {
            o.logDir = v;
        } else if (a == "--lib") {
            o.lib = v;
        } else if (a == "--handle-slack") {
            o.handleSlack = number;
        } else if (a == "--memory-slack-mib") {
            o.memorySlackMib = number;
        } else if (a == "--release-limit-ms" && number > 0) {
            o.releaseLimitMs = static_cast<double>(number);
        } else {
            usage();
            return 2;
        }
    }
    if (o.gateway.empty() || o.events.empty()) {
        usage();
        return 2;
    }
    LibraryLoader loader;
    std::string error;
    if (!loader.load(o.lib, &error)) {
        std::fprintf(stderr, "velmora-soak: %s\n", error.c_str());
        return 1;
    }
    std::printf("soak: loaded %s\n", o.lib.c_str());
    Soak soak(o);
    return soak.run(loader.factory());
}
