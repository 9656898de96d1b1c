#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/log_file.h"

namespace common {

void log_file::open_append(const std::string& path) {
    close();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    handle_ = fd >= 0 ? fd : kInvalid;
    good_.store(fd >= 0, std::memory_order_release);
}

bool log_file::write(const char* data, size_t size) {
    if (handle_ == kInvalid || !good()) return false;
    while (size > 0) {
        ssize_t n = ::write(static_cast<int>(handle_), data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            good_.store(false, std::memory_order_release);
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void log_file::close() {
    if (handle_ == kInvalid) return;
    if (::close(static_cast<int>(handle_)) != 0) good_.store(false, std::memory_order_release);
    handle_ = kInvalid;
}

}  // namespace common
