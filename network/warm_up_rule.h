// When the warm-up (HttpTransport::WarmUp) gives way to a request that
// waits for it to end. The warm-up opens the connection that the first
// request is to use, by an OPTIONS request whose answer it reads; a request
// that comes meanwhile waits at most until that connection is usable, never
// for the answer's body:
// - before the warm-up's request went out, the warm-up ends at once, and so
//   it does once the head of its answer is in with a body still to come:
//   the request opens a connection of its own;
// - once its request went out over TLS (and until its head is in), it goes
//   on: the answer is a round trip off at most, less than the TCP and TLS
//   set-up of a new connection; the request waits for no longer than that
//   set-up took;
// - an answer without body, in at once, leaves the connection usable.
// Used by the thread that runs the warm-up only.
#ifndef VELMORA_NETWORK_WARM_UP_RULE_H_
#define VELMORA_NETWORK_WARM_UP_RULE_H_

#include <atomic>

#include "network/http_backend.h"

namespace tools::network {

class WarmUpRule {
  public:
    WarmUpRule(bool secure, const std::atomic<bool>& requestWaiting);

    // Its request goes out now: the connection, and its TLS, are made.
    void Sent();
    // The head of its answer is in; `bodyToCome`: the answer has a body.
    void Answered(bool bodyToCome);
    // Whether the warm-up may go on now, and for how long at most before
    // it asks again.
    WaitLimit Check();
    // It ended for a request that waits.
    bool gaveWay() const { return gaveWay_; }

  private:
    const bool secure_;
    const std::atomic<bool>& requestWaiting_;
    const SteadyClock::time_point started_ = SteadyClock::now();
    SteadyClock::time_point sentAt_;
    SteadyClock::time_point waitingSince_;
    bool sent_ = false;
    bool answered_ = false;
    bool bodyToCome_ = false;
    bool waitingSeen_ = false;
    bool gaveWay_ = false;
};

}  // namespace tools::network

#endif  // VELMORA_NETWORK_WARM_UP_RULE_H_
