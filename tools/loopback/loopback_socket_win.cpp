#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "tools/loopback/loopback_socket.h"

namespace velmora::loopback {

namespace {

SOCKET S(Socket s) {
    return static_cast<SOCKET>(s);
}

void Startup() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

SOCKET BindLoopback(uint16_t* port, int type, int protocol) {
    Startup();
    SOCKET s = ::socket(AF_INET, type, protocol);
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    sockaddr_in addr = Loopback(*port);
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

Socket ListenLoopback(uint16_t* port, bool nonBlocking) {
    SOCKET s = BindLoopback(port, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kInvalid;
    u_long mode = nonBlocking ? 1 : 0;
    if (::ioctlsocket(s, FIONBIO, &mode) != 0 || ::listen(s, 128) != 0) {
        ::closesocket(s);
        return kInvalid;
    }
    return static_cast<Socket>(s);
}

uint16_t UnusedLoopbackPort() {
    uint16_t port = 0;
    SOCKET s = BindLoopback(&port, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET) ::closesocket(s);
    return port;
}

Socket Accept(Socket listener) {
    SOCKET s = ::accept(S(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return kInvalid;
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    DWORD ms = 5000;
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
    return static_cast<Socket>(s);
}

Socket ConnectLoopback(uint16_t port, int seconds) {
    Startup();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kInvalid;
    DWORD ms = static_cast<DWORD>(seconds) * 1000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
    sockaddr_in addr = Loopback(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::closesocket(s);
        return kInvalid;
    }
    return static_cast<Socket>(s);
}

int WaitReadable(Socket socket, int timeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(S(socket), &set);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int r = ::select(0, &set, nullptr, nullptr, &tv);
    return r == SOCKET_ERROR ? -1 : r > 0 ? 1 : 0;
}

int WaitAnyReadable(const Socket* sockets, size_t count, int timeoutMs) {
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

long Recv(Socket socket, char* buffer, size_t size) {
    return ::recv(S(socket), buffer, static_cast<int>(size), 0);
}

bool SendAll(Socket socket, const char* data, size_t size) {
    while (size > 0) {
        int chunk = size > 65536 ? 65536 : static_cast<int>(size);
        int r = ::send(S(socket), data, chunk, 0);
        if (r <= 0) return false;
        data += r;
        size -= static_cast<size_t>(r);
    }
    return true;
}

void ShutdownSend(Socket socket) {
    ::shutdown(S(socket), SD_SEND);
}

void Shutdown(Socket socket) {
    ::shutdown(S(socket), SD_BOTH);
}

void Close(Socket socket, bool reset) {
    if (socket == kInvalid) return;
    if (reset) {
        linger l{1, 0};
        ::setsockopt(S(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
                     sizeof(l));
    }
    ::closesocket(S(socket));
}

Socket BindUdpLoopback(uint16_t port) {
    SOCKET s = BindLoopback(&port, SOCK_DGRAM, IPPROTO_UDP);
    return s == INVALID_SOCKET ? kInvalid : static_cast<Socket>(s);
}

long RecvFrom(Socket socket, char* buffer, size_t size, Address* from) {
    sockaddr_storage peer{};
    int len = sizeof(peer);
    const int n = ::recvfrom(S(socket), buffer, static_cast<int>(size), 0,
                             reinterpret_cast<sockaddr*>(&peer), &len);
    if (n >= 0) from->bytes.assign(reinterpret_cast<const char*>(&peer), static_cast<size_t>(len));
    return n;
}

bool SendTo(Socket socket, const char* data, size_t size, const Address& to) {
    return ::sendto(S(socket), data, static_cast<int>(size), 0,
                    reinterpret_cast<const sockaddr*>(to.bytes.data()),
                    static_cast<int>(to.bytes.size())) == static_cast<int>(size);
}

}  // namespace velmora::loopback
