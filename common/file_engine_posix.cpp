/*
 * Implements the engine on POSIX file descriptors. open() turns the mode bits into open() flags
 * and keeps the descriptor in fileHandle. pos, seek, read and write act on that descriptor and
 * return 0 or false while none is open. size() alone goes by fileName through stat, so it answers
 * for a closed engine too.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_engine.h"

uint64_t QmFileEngine::pos() {
    if (fileHandle == kInvalidHandle) return 0;
    off_t p = ::lseek(static_cast<int>(fileHandle), 0, SEEK_CUR);
    return p < 0 ? 0 : static_cast<uint64_t>(p);
}

uint64_t QmFileEngine::size() {
    struct stat st;
    // A missing or unreadable file gives all ones rather than 0, so it cannot be taken for an
    // empty file.
    if (::stat(fileName.c_str(), &st) != 0) return ~uint64_t{0};
    return static_cast<uint64_t>(st.st_size);
}

bool QmFileEngine::open(uint32_t mode) {
    // Any descriptor still held is dropped first, so one engine never holds two.
    close();
    openMode = mode;
    int flags = O_CLOEXEC;
    flags |= (mode & Write) ? ((mode & Read) ? O_RDWR : O_WRONLY) : O_RDONLY;
    // Truncate is checked before Write, so Read|Truncate gives O_RDONLY|O_CREAT|O_TRUNC here, and
    // the next step makes it read-write.
    if (mode & Truncate)
        flags |= O_CREAT | O_TRUNC;
    else if (mode & Write)
        flags |= O_CREAT;
    // Truncate without Write still has to be able to empty the file.
    if ((mode & Truncate) && !(mode & Write)) flags = (flags & ~O_RDONLY) | O_RDWR;
    // 0644 only matters when O_CREAT makes the file, and the process umask may narrow it.
    int fd = ::open(fileName.c_str(), flags, 0644);
    if (fd < 0) return false;
    fileHandle = fd;
    // The result of moving to the end is not checked; open() succeeds either way.
    if (mode & Append) ::lseek(fd, 0, SEEK_END);
    return true;
}

bool QmFileEngine::seek(uint64_t position) {
    if (fileHandle == kInvalidHandle) return false;
    // A 32-bit signed distance from the start, without a high part.
    int32_t distance = static_cast<int32_t>(static_cast<uint32_t>(position));
    // Example: 0x80000000 becomes a negative int32 here and is refused before lseek is called.
    if (distance < 0) return false;
    off_t p = ::lseek(static_cast<int>(fileHandle), distance, SEEK_SET);
    // Example: 0x100000000 has a low part of 0, so lseek moves to 0, and only the nonzero high
    // part makes the result false.
    return p >= 0 && static_cast<uint64_t>(p) == (position & 0xFFFFFFFFu) && (position >> 32) == 0;
}

uint64_t QmFileEngine::read(void* destination, uint64_t maxLength) {
    if (fileHandle == kInvalidHandle) return 0;
    size_t n = static_cast<uint32_t>(maxLength);
    ssize_t got;
    // The call is retried only when a signal interrupts it. A short count is returned as it is,
    // and 0 stands for end of file or an error.
    do {
        got = ::read(static_cast<int>(fileHandle), destination, n);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? 0 : static_cast<uint64_t>(got);
}

uint64_t QmFileEngine::write(const void* source, uint64_t length) {
    if (fileHandle == kInvalidHandle) return 0;
    size_t n = static_cast<uint32_t>(length);
    ssize_t put;
    do {
        put = ::write(static_cast<int>(fileHandle), source, n);
    } while (put < 0 && errno == EINTR);
    return put < 0 ? 0 : static_cast<uint64_t>(put);
}

void QmFileEngine::close() {
    if (fileHandle == kInvalidHandle) return;
    ::close(static_cast<int>(fileHandle));
    // Marking the handle invalid makes a second close(), and the destructor's close(), do nothing.
    fileHandle = kInvalidHandle;
}
