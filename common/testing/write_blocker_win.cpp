/*
 * Opens the file through a second handle and takes an exclusive byte-range lock from offset 0, so
 * other handles' writes into that range fail until the destructor unlocks and closes it.
 */
#include <windows.h>

#include "common/testing/write_blocker.h"
#include "common/text_win.h"

namespace velmora::testing {

namespace {

// Everything below the byte the log file's own rotation lock takes.
constexpr DWORD kLockedLow = 0xFFFFFFFF;
constexpr DWORD kLockedHigh = 0x7FFFFFFE;

}  // namespace

WriteBlocker::WriteBlocker(const std::string& path) {
    HANDLE h = ::CreateFileW(common::utf8_to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // On failure handle_ stays -1 and blocking_ stays false, so the destructor returns at once.
    if (h == INVALID_HANDLE_VALUE) return;
    // Kept before the lock is tried, so the destructor closes the handle even when LockFileEx
    // fails.
    handle_ = reinterpret_cast<intptr_t>(h);
    OVERLAPPED at = {};
    blocking_ = ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kLockedLow,
                             kLockedHigh, &at) != FALSE;
}

WriteBlocker::~WriteBlocker() {
    if (handle_ == -1) return;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    if (blocking_) {
        OVERLAPPED at = {};
        ::UnlockFileEx(h, 0, kLockedLow, kLockedHigh, &at);
    }
    ::CloseHandle(h);
}

}  // namespace velmora::testing
