// A loopback TCP relay that stands for a network path with a round-trip
// time: every accepted connection gets a connection of its own to the
// target, and every byte, and every end of stream, is held for half the
// round trip in each direction. Connection set-up pays its round trip too:
// the connect to the target leaves half a round trip after the accept (the
// SYN on its way), and the client's first bytes leave no earlier than one
// round trip after the accept (when its SYN-ACK would have come back), so a
// fresh connection with one request and its reply takes two round trips, as
// over a real path.
//
// One thread serves every connection (poll), for benchmarks on loopback.
#ifndef VELMORA_TOOLS_DELAY_RELAY_DELAY_RELAY_H_
#define VELMORA_TOOLS_DELAY_RELAY_DELAY_RELAY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "tools/loopback/relay_posix.h"

namespace velmora::tools {

class DelayRelay {
  public:
    // target: "HOST:PORT". Call open() next.
    DelayRelay(std::chrono::microseconds roundTrip, std::string target);
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    // Resolves the target and listens on 127.0.0.1:port (0: a free port).
    // False with error() set when either fails.
    bool open(uint16_t port);
    uint16_t port() const { return relay_.port; }
    const std::string& error() const { return error_; }

    // Called on the relay's thread with the number of each accepted connection.
    std::function<void(uint64_t)> onAccepted;

    // Relays until stop(); closes every connection before returning.
    void run();
    // From any thread.
    void stop();

  private:
    struct Pair;
    std::chrono::microseconds roundTrip_;
    std::string target_;
    // The target's address, the listener, its port and the event stop()
    // signals.
    loopback::Relay relay_;
    std::string error_;
    std::atomic<bool> stopping_{false};
};

}  // namespace velmora::tools

#endif  // VELMORA_TOOLS_DELAY_RELAY_DELAY_RELAY_H_
