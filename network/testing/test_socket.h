// The few socket calls the loopback test server needs; BSD sockets or Winsock.
#ifndef VELMORA_NETWORK_TESTING_TEST_SOCKET_H_
#define VELMORA_NETWORK_TESTING_TEST_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::testing::sock {

using handle = intptr_t;
constexpr handle kInvalid = -1;

// A listening socket on 127.0.0.1 with an ephemeral port; kInvalid on failure.
handle ListenLoopback(uint16_t* port);
// A port on 127.0.0.1 where nothing listens (bound once, then released).
uint16_t UnusedLoopbackPort();
handle Accept(handle listener);
// 1 when readable (or closed), 0 on time-out, -1 on error.
int WaitReadable(handle socket, int timeoutMs);
// The index of a socket among `count` (at most 64) that is readable (or
// closed); -1 on time-out or error.
int WaitAnyReadable(const handle* sockets, size_t count, int timeoutMs);
// Bytes received, 0 when the peer closed, below 0 on error.
long Recv(handle socket, char* buffer, size_t size);
bool SendAll(handle socket, const char* data, size_t size);
void ShutdownSend(handle socket);
// reset: abort the connection (RST) instead of closing it in order.
void Close(handle socket, bool reset);

// A UDP socket bound to 127.0.0.1:port; kInvalid on failure.
handle BindUdpLoopback(uint16_t port);
// One datagram, its sender's address in `from` (opaque bytes for SendTo);
// below 0 on error.
long RecvFrom(handle socket, char* buffer, size_t size, std::string* from);
bool SendTo(handle socket, const char* data, size_t size, const std::string& to);

}  // namespace velmora::testing::sock

#endif  // VELMORA_NETWORK_TESTING_TEST_SOCKET_H_
