#include "tools/loopback/relay_posix.h"

#include <netdb.h>
#include <sys/socket.h>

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

bool OpenRelay(const std::string& target, uint16_t* port, Address* address, Socket* listener,
               std::string* error) {
    if (!ResolveTarget(target, address, error)) return false;
    *listener = ListenLoopback(port, true);
    if (*listener != kInvalid) return true;
    *error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
    return false;
}

}  // namespace velmora::loopback
