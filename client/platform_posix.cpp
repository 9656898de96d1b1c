#include <sys/utsname.h>

#include <mutex>

#include "client/os_version.h"
#include "client/platform.h"

std::string osDescription() {
    static std::once_flag once;
    static std::string description;
    std::call_once(once, [] {
        struct utsname u {};
        std::string release = ::uname(&u) == 0 ? u.release : "";
        OsVersion v = parseReleaseNumbers(release);
        description = "Linux " + release + " [" + std::to_string(v.major) + "." +
                      std::to_string(v.minor) + "." + std::to_string(v.servicePackMajor) + "." +
                      std::to_string(v.build) + "]";
    });
    return description;
}

std::string logFilePath(const std::string& logDir) {
    return logDir + "/httpVelmora.log";
}

std::string hostTextToUtf8(const std::string& text) {
    return text;
}
