#include "client/user_agent.h"

std::string hostVersion() {
    // The platform identifies every build of the host as 1.0.0; the host
    // executable's own file version is not used.
    static const std::string version = "1.0.0";
    return version;
}

std::string buildUserAgent() {
    return "vexar_exe&" + hostVersion() + "&official";
}
