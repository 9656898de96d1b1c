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

// The server's address ("HOST:PORT", resolved), and a listening socket on
// 127.0.0.1:*port (0: a free port, then in *port) whose accepts never wait.
// False with `error` set when either fails.
bool OpenRelay(const std::string& target, uint16_t* port, Address* address, Socket* listener,
               std::string* error);

}  // namespace velmora::loopback

#endif  // VELMORA_TOOLS_LOOPBACK_RELAY_POSIX_H_
