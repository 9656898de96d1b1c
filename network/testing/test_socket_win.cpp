#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "network/testing/test_socket.h"

namespace velmora::testing::sock {

namespace {
SOCKET S(handle h) {
    return static_cast<SOCKET>(h);
}

void Startup() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

SOCKET BindLoopback(uint16_t* port) {
    Startup();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int len = sizeof(addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    *port = ntohs(addr.sin_port);
    return s;
}
}  // namespace

handle ListenLoopback(uint16_t* port) {
    SOCKET s = BindLoopback(port);
    if (s == INVALID_SOCKET) return kInvalid;
    if (::listen(s, 64) != 0) {
        ::closesocket(s);
        return kInvalid;
    }
    return static_cast<handle>(s);
}

uint16_t UnusedLoopbackPort() {
    uint16_t port = 0;
    SOCKET s = BindLoopback(&port);
    if (s != INVALID_SOCKET) ::closesocket(s);
    return port;
}

handle Accept(handle listener) {
    SOCKET s = ::accept(S(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return kInvalid;
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    DWORD ms = 5000;
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
    return static_cast<handle>(s);
}

int WaitReadable(handle socket, int timeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(S(socket), &set);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int r = ::select(0, &set, nullptr, nullptr, &tv);
    return r == SOCKET_ERROR ? -1 : r > 0 ? 1 : 0;
}

int WaitAnyReadable(const handle* sockets, size_t count, int timeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    if (count > 64) count = 64;
    for (size_t i = 0; i < count; ++i) FD_SET(S(sockets[i]), &set);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (::select(0, &set, nullptr, nullptr, &tv) <= 0) return -1;
    for (size_t i = 0; i < count; ++i)
        if (FD_ISSET(S(sockets[i]), &set)) return static_cast<int>(i);
    return -1;
}

long Recv(handle socket, char* buffer, size_t size) {
    return ::recv(S(socket), buffer, static_cast<int>(size), 0);
}

bool SendAll(handle socket, const char* data, size_t size) {
    while (size > 0) {
        int chunk = size > 65536 ? 65536 : static_cast<int>(size);
        int r = ::send(S(socket), data, chunk, 0);
        if (r <= 0) return false;
        data += r;
        size -= static_cast<size_t>(r);
    }
    return true;
}

void ShutdownSend(handle socket) {
    ::shutdown(S(socket), SD_SEND);
}

void Close(handle socket, bool reset) {
    if (socket == kInvalid) return;
    if (reset) {
        linger l{1, 0};
        ::setsockopt(S(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
                     sizeof(l));
    }
    ::closesocket(S(socket));
}

handle BindUdpLoopback(uint16_t port) {
    Startup();
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return kInvalid;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::closesocket(s);
        return kInvalid;
    }
    return static_cast<handle>(s);
}

long RecvFrom(handle socket, char* buffer, size_t size, std::string* from) {
    sockaddr_storage peer{};
    int len = sizeof(peer);
    const int n = ::recvfrom(S(socket), buffer, static_cast<int>(size), 0,
                             reinterpret_cast<sockaddr*>(&peer), &len);
    if (n >= 0) from->assign(reinterpret_cast<const char*>(&peer), static_cast<size_t>(len));
    return n;
}

bool SendTo(handle socket, const char* data, size_t size, const std::string& to) {
    return ::sendto(S(socket), data, static_cast<int>(size), 0,
                    reinterpret_cast<const sockaddr*>(to.data()),
                    static_cast<int>(to.size())) == static_cast<int>(size);
}

}  // namespace velmora::testing::sock
