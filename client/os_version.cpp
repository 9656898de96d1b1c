/*
 * Turns OS version numbers into a Windows name and reads those numbers out of a release text.
 * osName compares a version with each row of a table, newest first, through atLeast, which orders
 * major, minor, service pack, then build. parseReleaseNumbers takes the first four runs of digits
 * and skips everything else.
 */
#include "client/os_version.h"

#include <cctype>
#include <tuple>

namespace {

bool atLeast(const OsVersion& v, uint32_t major, uint32_t minor, uint32_t sp) {
    return std::tie(v.major, v.minor, v.servicePackMajor, v.build) >=
           std::make_tuple(major, minor, sp, uint32_t{0});
}

}  // namespace

const char* osName(const OsVersion& v) {
    struct Row {
        uint32_t major, minor, sp;
        const char* name;
    };
    static const Row kRows[] = {
        {10, 0, 0, "10"},    {6, 3, 0, "8.1"},         {6, 2, 0, "8"},      {6, 1, 0, "7"},
        {6, 0, 0, "Vista"},  {5, 2, 0, "Server 2003"}, {5, 1, 3, "XP SP3"}, {5, 1, 2, "XP SP2"},
        {5, 1, 1, "XP SP1"}, {5, 1, 0, "XP"},          {5, 0, 0, "2000"},
    };
    // The first match wins: 5.1.2.2600 fails XP SP3 (service pack 2 is below 3) and stops at XP
    // SP2.
    for (const Row& r : kRows)
        if (atLeast(v, r.major, r.minor, r.sp)) return r.name;
    return "Unknown";
}

OsVersion parseReleaseNumbers(const std::string& release) {
    uint32_t n[4] = {0, 0, 0, 0};
    size_t found = 0;
    size_t i = 0;
    while (i < release.size() && found < 4) {
        if (!std::isdigit(static_cast<unsigned char>(release[i]))) {
            ++i;
            continue;
        }
        uint64_t value = 0;
        while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) {
            value = value * 10 + static_cast<uint64_t>(release[i] - '0');
            // Clamped, so a long run of digits saturates at 0xFFFFFFFF instead of wrapping.
            if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
            ++i;
        }
        n[found++] = static_cast<uint32_t>(value);
    }
    return OsVersion{n[0], n[1], n[2], n[3]};
}
