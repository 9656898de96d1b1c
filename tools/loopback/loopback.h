// Sockets on 127.0.0.1 for the tools that stand between a client and a
// server on one machine (delay-relay, fault-proxy), and for their tests.
#ifndef VELMORA_TOOLS_LOOPBACK_LOOPBACK_H_
#define VELMORA_TOOLS_LOOPBACK_LOOPBACK_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace velmora::tools {

struct SocketAddress {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// "HOST:PORT", resolved. False with `error` set when it is not one or does
// not resolve.
bool resolveTarget(const std::string& target, SocketAddress* out, std::string* error);

// A non-blocking listening socket on 127.0.0.1:port (0: a free port, then
// in *bound), and an eventfd for stop() to wake the tool's loop with. False
// with `error` set when either fails.
bool listenLoopback(uint16_t port, int* listener, uint16_t* bound, int* wake, std::string* error);

// For tests: a blocking listening socket on 127.0.0.1, a free port in
// *port; a blocking connection to 127.0.0.1:port whose reads give up after
// `seconds`; -1 when either fails. And all of `data` sent on a socket.
int blockingListener(uint16_t* port);
int connectLoopback(uint16_t port, int seconds = 5);
bool sendAll(int fd, const std::string& data);

}  // namespace velmora::tools

#endif  // VELMORA_TOOLS_LOOPBACK_LOOPBACK_H_
