/*
 * Supplies the POSIX platform services: GUID bytes from getrandom, the roaming folder from
 * XDG_CONFIG_HOME or HOME, files opened with fopen, and path lengths counted in bytes.
 */
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "identity/machine_id_platform.h"

namespace identity {

const char kPlatformPathSeparator = '/';

bool platformRandomGuid(uint8_t guid[16]) {
    size_t filled = 0;
    while (filled < 16) {
        // getrandom may fill fewer bytes than asked; the loop resumes at the filled count and
        // retries EINTR, while any other error returns false.
        const ssize_t n = ::getrandom(guid + filled, 16 - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<size_t>(n);
    }
    return true;
}

bool platformRoamingFolder(std::string& folder) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME is used only when absolute; a relative or unset value falls back to HOME.
    if (config && config[0] == '/') {
        folder = config;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] == '\0') return false;
        folder = std::string(home) + "/.config";
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // mkdir makes only the last component, so a missing parent fails; an existing entry counts as
    // success.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return true;
}

std::FILE* platformOpenForReading(const std::string& path) {
    return std::fopen(path.c_str(), "rb");
}

size_t platformPathLength(const std::string& path) {
    return path.size();
}

}  // namespace identity
