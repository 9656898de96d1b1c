// The operating system's version as the start-up log line shows it.
#ifndef VELMORA_CLIENT_OS_VERSION_H_
#define VELMORA_CLIENT_OS_VERSION_H_

#include <cstdint>
#include <string>

// major.minor.servicePackMajor.build, compared in that order.
struct OsVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t servicePackMajor = 0;
    uint32_t build = 0;
};

// Windows name of a version: "10", "8.1", ..., "XP SP2", "2000", "Unknown".
const char* osName(const OsVersion& v);

// The four numbers at the start of a release text such as "6.1.0-18-amd64"
// (missing numbers are 0).
OsVersion parseReleaseNumbers(const std::string& release);

#endif  // VELMORA_CLIENT_OS_VERSION_H_
