#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tools/loopback/loopback_socket.h"

namespace velmora::loopback {

namespace {

int fd(Socket s) {
    return static_cast<int>(s);
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

int BindLoopback(uint16_t* port, int type) {
    int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    // A tool given its port takes it over a connection of its last run
    // that waits out its close.
    int one = 1;
    if ((type & SOCK_STREAM) != 0 && *port != 0)
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = Loopback(*port);
    socklen_t len = sizeof(addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int error = errno;
        ::close(s);
        errno = error;
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return s;
}

}  // namespace

Socket ListenLoopback(uint16_t* port, bool nonBlocking) {
    int s = BindLoopback(port, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0));
    if (s < 0) return kInvalid;
    if (::listen(s, 128) != 0) {
        const int error = errno;
        ::close(s);
        errno = error;
        return kInvalid;
    }
    return s;
}

uint16_t UnusedLoopbackPort() {
    uint16_t port = 0;
    int s = BindLoopback(&port, SOCK_STREAM);
    if (s >= 0) ::close(s);
    return port;
}

Socket Accept(Socket listener) {
    int s;
    do {
        s = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) return kInvalid;
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return s;
}

Socket ConnectLoopback(uint16_t port, int seconds) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return kInvalid;
    timeval limit{seconds, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr = Loopback(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return kInvalid;
    }
    return s;
}

int WaitReadable(Socket socket, int timeoutMs) {
    pollfd p{fd(socket), POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int WaitAnyReadable(const Socket* sockets, size_t count, int timeoutMs) {
    pollfd p[64];
    if (count > 64) count = 64;
    for (size_t i = 0; i < count; ++i) p[i] = pollfd{fd(sockets[i]), POLLIN, 0};
    int r;
    do {
        r = ::poll(p, count, timeoutMs);
    } while (r < 0 && errno == EINTR);
    for (size_t i = 0; r > 0 && i < count; ++i)
        if (p[i].revents != 0) return static_cast<int>(i);
    return -1;
}

long Recv(Socket socket, char* buffer, size_t size) {
    ssize_t r;
    do {
        r = ::recv(fd(socket), buffer, size, 0);
    } while (r < 0 && errno == EINTR);
    return static_cast<long>(r);
}

bool SendAll(Socket socket, const char* data, size_t size) {
    while (size > 0) {
        ssize_t r = ::send(fd(socket), data, size, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        data += r;
        size -= static_cast<size_t>(r);
    }
    return true;
}

void ShutdownSend(Socket socket) {
    ::shutdown(fd(socket), SHUT_WR);
}

void Shutdown(Socket socket) {
    ::shutdown(fd(socket), SHUT_RDWR);
}

void Close(Socket socket, bool reset) {
    if (socket == kInvalid) return;
    if (reset) {
        linger l{1, 0};
        ::setsockopt(fd(socket), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    ::close(fd(socket));
}

Socket BindUdpLoopback(uint16_t port) {
    const int s = BindLoopback(&port, SOCK_DGRAM);
    return s < 0 ? kInvalid : s;
}

long RecvFrom(Socket socket, char* buffer, size_t size, Address* from) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    const ssize_t n =
        ::recvfrom(fd(socket), buffer, size, 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n >= 0) from->bytes.assign(reinterpret_cast<const char*>(&peer), len);
    return static_cast<long>(n);
}

bool SendTo(Socket socket, const char* data, size_t size, const Address& to) {
    return ::sendto(fd(socket), data, size, MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(to.bytes.data()),
                    static_cast<socklen_t>(to.bytes.size())) == static_cast<ssize_t>(size);
}

}  // namespace velmora::loopback
