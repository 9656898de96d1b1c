// The socket calls of the servers, proxies and relays that tests and tools
// run on 127.0.0.1, on BSD sockets or Winsock (loopback_socket_posix.cpp,
// loopback_socket_win.cpp).
#ifndef VELMORA_TOOLS_LOOPBACK_LOOPBACK_SOCKET_H_
#define VELMORA_TOOLS_LOOPBACK_LOOPBACK_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::loopback {

using Socket = intptr_t;
constexpr Socket kInvalid = -1;

// A listening socket on 127.0.0.1:*port (0: a free port, then in *port);
// kInvalid on failure. nonBlocking: its accepts never wait (for a tool's
// event loop).
Socket ListenLoopback(uint16_t* port, bool nonBlocking = false);
// A port on 127.0.0.1 where nothing listens (bound once, then released).
uint16_t UnusedLoopbackPort();
// A connection taken from the listener, without Nagle's delay and with its
// sends given up after 5 s; kInvalid on failure.
Socket Accept(Socket listener);
// A connection to 127.0.0.1:port whose reads give up after `seconds`;
// kInvalid on failure.
Socket ConnectLoopback(uint16_t port, int seconds = 5);
// 1 when readable (or closed), 0 on time-out, -1 on error.
int WaitReadable(Socket socket, int timeoutMs);
// The index of a socket among `count` (at most 64) that is readable (or
// closed); -1 on time-out or error.
int WaitAnyReadable(const Socket* sockets, size_t count, int timeoutMs);
// Bytes received, 0 when the peer closed, below 0 on error.
long Recv(Socket socket, char* buffer, size_t size);
bool SendAll(Socket socket, const char* data, size_t size);
inline bool SendAll(Socket socket, std::string_view data) {
    return SendAll(socket, data.data(), data.size());
}
void ShutdownSend(Socket socket);
// Both ways: a wait in accept or recv on it returns.
void Shutdown(Socket socket);
// reset: abort the connection (RST) instead of closing it in order.
void Close(Socket socket, bool reset);

// An address a socket call takes, as its bytes.
struct Address {
    std::string bytes;
};

// A UDP socket bound to 127.0.0.1:port; kInvalid on failure.
Socket BindUdpLoopback(uint16_t port);
// One datagram, its sender in `from`; below 0 on error.
long RecvFrom(Socket socket, char* buffer, size_t size, Address* from);
bool SendTo(Socket socket, const char* data, size_t size, const Address& to);

}  // namespace velmora::loopback

#endif  // VELMORA_TOOLS_LOOPBACK_LOOPBACK_SOCKET_H_
