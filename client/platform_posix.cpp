#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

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

namespace {

// The home folder: $HOME, else the user database's.
std::string homeDir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr)
        return found->pw_dir;
    return std::string();
}

// Makes the folder and its missing parents, each the user's alone; one that
// is there stays as it is.
void makeFolders(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0700);
    ::mkdir(path.c_str(), 0700);
}

}  // namespace

std::string userLogDir() {
    // The XDG base directories: a relative XDG_STATE_HOME is to be ignored.
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string dir;
    if (state != nullptr && state[0] == '/') {
        dir = state;
    } else {
        const std::string home = homeDir();
        // No home at all: the file goes nowhere rather than to the root.
        if (home.empty()) return "velmora";
        dir = home + "/.local/state";
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    dir += "/velmora";
    makeFolders(dir);
    return dir;
}
