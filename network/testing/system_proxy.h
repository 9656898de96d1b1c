// The platform's own proxy settings, set for the life of this object and
// restored afterwards: on Windows the current user's Internet Settings
// (ProxyEnable, ProxyServer, and ProxyOverride "<-loopback>", so that
// loopback addresses go through the proxy too), elsewhere the http_proxy and
// https_proxy variables of the process environment (no_proxy emptied).
#ifndef VELMORA_NETWORK_TESTING_SYSTEM_PROXY_H_
#define VELMORA_NETWORK_TESTING_SYSTEM_PROXY_H_

#include <string>
#include <vector>

namespace velmora::testing {

class ScopedSystemProxy {
  public:
    // hostPort: "127.0.0.1:3128".
    explicit ScopedSystemProxy(const std::string& hostPort);
    ~ScopedSystemProxy();
    ScopedSystemProxy(const ScopedSystemProxy&) = delete;
    ScopedSystemProxy& operator=(const ScopedSystemProxy&) = delete;

    // Empty when the settings were made; else what went wrong.
    const std::string& error() const { return error_; }

  private:
    struct Saved {
        std::string name;
        bool present = false;
        std::string text;          // a text value, or the variable
        unsigned long number = 0;  // a number value
    };
    std::vector<Saved> saved_;
    std::string error_;
};

}  // namespace velmora::testing

#endif  // VELMORA_NETWORK_TESTING_SYSTEM_PROXY_H_
