#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log_file.h"

namespace common {

intptr_t log_file::open_handle(const std::string& path) {
    // O_APPEND: every write lands at the end, also when another process
    // appends to the same file. A file made here is its owner's alone: the
    // log names the host's streams and the gateway's replies. One that is
    // there already keeps its mode.
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : kInvalid;
}

bool log_file::close_handle(intptr_t handle) {
    return ::close(static_cast<int>(handle)) == 0;
}

size_t log_file::write(const char* data, size_t size) {
    if (handle_ == kInvalid || !good()) return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(static_cast<int>(handle_), data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            good_.store(false, std::memory_order_release);
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

bool log_file::handle_id(intptr_t handle, file_id* id) {
    struct stat st;
    if (::fstat(static_cast<int>(handle), &st) != 0) return false;
    *id = file_id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

bool log_file::path_id(const std::string& path, file_id* id) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    *id = file_id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

uint64_t log_file::handle_size(intptr_t handle) {
    struct stat st;
    if (::fstat(static_cast<int>(handle), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool log_file::handle_gone(intptr_t handle) {
    struct stat st;
    return ::fstat(static_cast<int>(handle), &st) == 0 && st.st_nlink == 0;
}

log_file::lock_result log_file::lock_handle(intptr_t handle) {
    // flock: advisory, whole file, held by this open file description only,
    // so it excludes another process's handle and another handle of this
    // process alike, and never blocks anyone's writes.
    for (;;) {
        if (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) return lock_result::locked;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? lock_result::busy : lock_result::unsupported;
    }
}

void log_file::unlock_handle(intptr_t handle) {
    ::flock(static_cast<int>(handle), LOCK_UN);
}

bool log_file::rename_replacing(const std::string& from, const std::string& to) {
    // The older file goes first: a rename over an existing file has ext4
    // (auto_da_alloc) allocate and start writing back every block of the
    // renamed one, tens of milliseconds for a full log, which a client's
    // release() waits for when it comes in the middle. A log needs no such
    // care; a crash between the two steps loses only the older file, which
    // was on its way out. Whatever else is in the way (a directory, say)
    // stays, and fails the rename.
    ::unlink(to.c_str());
    return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace common
