// A loopback HTTP proxy that stands between a client and the gateway and
// gives every request it reads a fate: the gateway's reply whole, slow,
// chunked or delimited by the close; no answer at all (closed, reset,
// stalled past any time-out); an answer cut in its head, in its body or
// before the last chunk; another status; a page that is not the gateway's;
// a length far beyond what follows; a kept connection closed or reset while
// idle after a whole reply. The fate of request number n (counted from 1 in
// the order requests are read) depends on the seed, n and the weights
// alone, so a run can be replayed.
//
// The request target's path is passed on to the gateway as it is (the
// gateway answers any path) and serves as the request's label: a client
// that puts a tag of its own in its base URL finds its requests by it in
// the event log, one line when a request has been read and one when its
// answer is done:
//
//   begin N LABEL
//   end N LABEL FATE STATUS WHOLE
//
// STATUS is the status the answer carried (0: none), WHOLE 1 when all of it
// went out as its framing says. A whole answer with status 200 is what a
// client must count as a success, and nothing else.
//
// One thread per connection; for soak tests on loopback.
#ifndef VELMORA_TOOLS_FAULT_PROXY_FAULT_PROXY_H_
#define VELMORA_TOOLS_FAULT_PROXY_FAULT_PROXY_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tools/loopback/relay_posix.h"

namespace velmora::tools {

// The fates, in the order of their table (fault_proxy.cpp).
enum class Fate : uint8_t {
    kWhole,
    kSlow,
    kChunked,
    kCloseDelimited,
    kClosed,
    kReset,
    kCutHead,
    kCutBody,
    kCutChunked,
    kStall,
    kStatus500,
    kStatus302,
    kStatus404,
    kHtml200,
    kGarbage200,
    kHugeLength,
    kIdleClose,
    kIdleReset,
    kCount
};
constexpr size_t kFateCount = static_cast<size_t>(Fate::kCount);

const char* fateName(Fate fate);
// One line on what the client gets.
const char* fateWhat(Fate fate);
// The weights a run uses unless told otherwise, one per fate.
std::vector<unsigned> defaultWeights();
// Changes `weights` by a list of NAME=WEIGHT separated by commas; the name
// "all" sets every fate. False with `error` set for a name or weight that is
// not one.
bool applyWeights(const std::string& list, std::vector<unsigned>* weights, std::string* error);
// The fate of request number n of a run with `seed`; at least one weight is
// not 0.
Fate drawFate(uint64_t seed, uint64_t n, const std::vector<unsigned>& weights);

struct FaultProxyStats {
    uint64_t connections = 0;
    uint64_t requests = 0;       // read in full
    uint64_t answered = 0;       // whose fate is done
    uint64_t whole200 = 0;       // answered whole with status 200
    uint64_t gatewayErrors = 0;  // the gateway could not be asked (answered 502)
    uint64_t fates[kFateCount] = {};
};

class FaultProxy {
  public:
    // target: the gateway's "HOST:PORT". Call open() next.
    FaultProxy(std::string target, uint64_t seed, std::vector<unsigned> weights);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    // Resolves the target, opens the event log (empty path: none) and
    // listens on 127.0.0.1:port (0: a free port). False with error() set
    // when one fails or no weight is above 0.
    bool open(uint16_t port, const std::string& eventLog = std::string());
    uint16_t port() const { return relay_.port; }
    const std::string& error() const { return error_; }

    // Serves until stop(); then ends every connection and returns when
    // their threads have.
    void run();
    // From any thread, also from a signal handler.
    void stop();

    FaultProxyStats stats() const;
    // The counts on one line: totals, then each fate by name.
    std::string statsLine() const;

    // One client connection (fault_proxy.cpp).
    struct Connection;

  private:
    void serve(Connection& c);
    void logEvent(const std::string& line);
    bool fetch(const std::string& request, std::string* reply);

    std::string target_;
    uint64_t seed_;
    std::vector<unsigned> weights_;
    // The target's address, the listener, its port and the event stop()
    // signals.
    loopback::Relay relay_;
    int events_ = -1;
    std::string error_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;  // guards stats_
    FaultProxyStats stats_;
};

}  // namespace velmora::tools

#endif  // VELMORA_TOOLS_FAULT_PROXY_FAULT_PROXY_H_
