// What the tools that stand between a client and a server on loopback
// (delay-relay, fault-proxy; Linux only) open.
#ifndef VELMORA_TOOLS_LOOPBACK_RELAY_POSIX_H_
#define VELMORA_TOOLS_LOOPBACK_RELAY_POSIX_H_

#include <cstdint>
#include <string>

#include "tools/loopback/loopback_socket.h"

namespace velmora::loopback {

// "HOST:PORT", resolved. False with `error` set when it is not one or does
// not resolve.
bool ResolveTarget(const std::string& target, Address* address, std::string* error);

// What a relay opens: the server's address (`target`, "HOST:PORT",
// resolved), a listening socket on 127.0.0.1:port (0: a free port) whose
// accepts never wait and the port it got, and the event (an eventfd) that
// wakes the relay's waits once signalled (SignalWake; it is never read, so
// it stays readable). False with `error` set when any fails.
struct Relay {
    Address target;
    int listener = -1;
    uint16_t port = 0;
    int wake = -1;
};
bool OpenRelay(const std::string& target, uint16_t port, Relay* relay, std::string* error);
// From any thread: every wait on `wake` ends, now and from now on.
void SignalWake(int wake);

}  // namespace velmora::loopback

#endif  // VELMORA_TOOLS_LOOPBACK_RELAY_POSIX_H_
