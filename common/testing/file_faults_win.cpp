/*
 * Blocks writes on Windows by having a second handle hold an exclusive byte-range lock over the
 * file. It does so only after a probe on a scratch file shows that such a lock makes another
 * handle's append fail. The blocker owns that handle, and the destructor unlocks it if the lock
 * was taken and then closes it. DeletedOpenFilesShow deletes a scratch file while a handle keeps
 * it open, then asks that handle whether the deletion is visible.
 */
#include <windows.h>

#include <string>

#include "common/testing/file_faults.h"

namespace velmora::testing {

namespace {

// Everything below the byte the log file's own rotation lock takes.
constexpr DWORD kLockedLow = 0xFFFFFFFF;
// LockFileEx takes the length split into low and high halves, so the range is 0x7FFFFFFEFFFFFFFF
// bytes from offset 0, and offset 0x7FFFFFFEFFFFFFFF upward stays unlocked.
constexpr DWORD kLockedHigh = 0x7FFFFFFE;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// UTF-8 as Windows calls take it (the test helpers stand apart from the
// library, whose conversion is common/text_win.h).
std::wstring wide(const std::string& utf8) {
    const int size = static_cast<int>(utf8.size());
    // The first call only measures the UTF-16 length and the second fills the buffer; a failed
    // measure leaves the result empty.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
    return out;
}

bool lock(HANDLE h) {
    // The zeroed OVERLAPPED starts the range at offset 0, and FAIL_IMMEDIATELY makes a lock held
    // elsewhere return false instead of waiting.
    OVERLAPPED at = {};
    return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kLockedLow,
                        kLockedHigh, &at) != FALSE;
}

// Whether the system fails an append that another handle's lock covers,
// tried on a scratch file beside `path`.
bool locksBlockAppends(const std::wstring& path) {
    const std::wstring scratch = path + L".lock-probe";
    // Delete-on-close removes the probe once both handles close, and full sharing lets the append
    // handle open it alongside.
    HANDLE locker = ::CreateFileW(scratch.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                  CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (locker == INVALID_HANDLE_VALUE) return false;
    // Opened for appending only, so the write goes to the end of the empty file, which lies inside
    // the locked range.
    HANDLE writer = ::CreateFileW(scratch.c_str(), FILE_APPEND_DATA, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool blocked = false;
    if (writer != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        // The write is tried only if the lock was taken; blocked is true only when the locked
        // append then fails.
        blocked = lock(locker) && !::WriteFile(writer, "x", 1, &written, nullptr);
        ::CloseHandle(writer);
    }
    ::CloseHandle(locker);
    return blocked;
}

}  // namespace

WriteBlocker::WriteBlocker(const std::string& path) {
    const std::wstring widePath = wide(path);
    // Checked before the real file is touched: on refusal handle_ stays -1, so the destructor does
    // nothing.
    if (!locksBlockAppends(widePath)) {
        why_not_ =
            "byte-range locks do not fail other handles' writes here (Wine does not "
            "enforce them; Windows does)";
        return;
    }
    HANDLE h = ::CreateFileW(widePath.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why_not_ = "the file cannot be opened";
        return;
    }
    // Stored before locking, so the destructor closes the handle even when LockFileEx fails.
    handle_ = reinterpret_cast<intptr_t>(h);
    blocking_ = lock(h);
    if (!blocking_) why_not_ = "LockFileEx failed";
}

WriteBlocker::~WriteBlocker() {
    if (handle_ == -1) return;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    // The unlock must name the same offset and length as the lock, and is skipped when no lock was
    // taken.
    if (blocking_) {
        OVERLAPPED at = {};
        ::UnlockFileEx(h, 0, kLockedLow, kLockedHigh, &at);
    }
    ::CloseHandle(h);
}

bool DeletedOpenFilesShow(const std::string& dir) {
    const std::wstring scratch = wide(dir) + L"\\delete-probe";
    HANDLE h = ::CreateFileW(scratch.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    FILE_STANDARD_INFO info = {};
    // DeleteFileW succeeds on a file open with FILE_SHARE_DELETE, and the handle then reports
    // either a pending delete or no links left. A failure of either call counts as not showing.
    const bool shows = ::DeleteFileW(scratch.c_str()) &&
                       ::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) &&
                       (info.DeletePending || info.NumberOfLinks == 0);
    ::CloseHandle(h);
    return shows;
}

}  // namespace velmora::testing
