#include "tools/loopback/relay_posix.h"

#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::loopback {

bool ResolveTarget(const std::string& target, Address* address, std::string* error) {
    const auto colon = target.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == target.size()) {
        *error = "target " + target + " is not HOST:PORT";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(target.substr(0, colon).c_str(), target.substr(colon + 1).c_str(),
                                 &hints, &found);
    if (rc != 0 || found == nullptr) {
        *error = "cannot resolve " + target + ": " + ::gai_strerror(rc);
        return false;
    }
    address->bytes.assign(reinterpret_cast<const char*>(found->ai_addr), found->ai_addrlen);
    ::freeaddrinfo(found);
    return true;
}

bool OpenRelay(const std::string& target, uint16_t port, Relay* relay, std::string* error) {
    if (!ResolveTarget(target, &relay->target, error)) return false;
    const Socket listener = ListenLoopback(&port, true);
    if (listener == kInvalid) {
        *error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
        return false;
    }
    relay->listener = static_cast<int>(listener);
    relay->port = port;
    relay->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (relay->wake >= 0) return true;
    *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
}

void SignalWake(int wake) {
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
}

}  // namespace velmora::loopback
