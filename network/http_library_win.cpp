// WinInet sets itself up with each session: nothing is done for the
// process (http_transport.h).
#include <string>

#include "network/http_transport.h"

namespace tools::network {

const std::string& InitHttpLibrary() {
    static const std::string none;
    return none;
}

void InitHttpLibraryBeforeThreads() {}

std::string HttpLibraryNote() {
    return std::string();
}

}  // namespace tools::network
