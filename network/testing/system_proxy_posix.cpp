#include <stdlib.h>

#include "network/testing/system_proxy.h"

namespace velmora::testing {

ScopedSystemProxy::ScopedSystemProxy(const std::string& hostPort) {
    const std::string url = "http://" + hostPort;
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
        Saved saved;
        saved.name = name;
        const char* value = ::getenv(name);
        saved.present = value != nullptr;
        if (value != nullptr) saved.text = value;
        saved_.push_back(saved);
        const bool proxy = saved.name.find("proxy") != std::string::npos &&
                           saved.name.rfind("no", 0) != 0 && saved.name.rfind("NO", 0) != 0;
        if (proxy)
            ::setenv(name, url.c_str(), 1);
        else
            ::unsetenv(name);
    }
}

ScopedSystemProxy::~ScopedSystemProxy() {
    for (const Saved& saved : saved_) {
        if (saved.present)
            ::setenv(saved.name.c_str(), saved.text.c_str(), 1);
        else
            ::unsetenv(saved.name.c_str());
    }
}

}  // namespace velmora::testing
