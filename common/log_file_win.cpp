#include <windows.h>

#include "common/log_file.h"
#include "common/text_win.h"

namespace common {

namespace {

// The lock is one byte far beyond any end of file. Windows byte-range locks
// are mandatory, so a lock where lines are appended would fail other
// writers' appends; there it excludes only another lock.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

}  // namespace

intptr_t log_file::open_handle(const std::string& path) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end,
    // also when another process appends to the same file. FILE_READ_DATA is
    // there for LockFileEx, FILE_READ_ATTRIBUTES for the file's size and
    // identity. FILE_SHARE_DELETE lets another process rename the file while
    // this one holds it open, which is how a rotation by another writer
    // succeeds; other processes may read and append as before.
    HANDLE h = ::CreateFileW(utf8_to_wide(path).c_str(),
                             FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? kInvalid : reinterpret_cast<intptr_t>(h);
}

bool log_file::close_handle(intptr_t handle) {
    return ::CloseHandle(reinterpret_cast<HANDLE>(handle)) != FALSE;
}

size_t log_file::write(const char* data, size_t size) {
    if (handle_ == kInvalid || !good()) return 0;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    size_t done = 0;
    while (done < size) {
        const size_t left = size - done;
        DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        // A byte-range lock that another handle holds where the line would
        // go fails the write (ERROR_LOCK_VIOLATION): Windows locks are
        // mandatory.
        if (!::WriteFile(h, data + done, chunk, &written, nullptr) || written == 0) {
            good_.store(false, std::memory_order_release);
            break;
        }
        done += written;
    }
    return done;
}

bool log_file::handle_id(intptr_t handle, file_id* id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle), &info)) return false;
    *id = file_id{info.dwVolumeSerialNumber,
                  (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    return true;
}

bool log_file::path_id(const std::string& path, file_id* id) {
    // Attributes only: such a handle takes no part in sharing, so a reader
    // that denies others access does not hide the file, and all three share
    // flags let a rename by another writer go ahead meanwhile.
    HANDLE h = ::CreateFileW(utf8_to_wide(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool known = handle_id(reinterpret_cast<intptr_t>(h), id);
    ::CloseHandle(h);
    return known;
}

uint64_t log_file::handle_size(intptr_t handle) {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(handle), &size) || size.QuadPart < 0) return 0;
    return static_cast<uint64_t>(size.QuadPart);
}

bool log_file::handle_gone(intptr_t handle) {
    FILE_STANDARD_INFO info;
    if (!::GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(handle), FileStandardInfo, &info,
                                        sizeof info))
        return false;
    return info.DeletePending || info.NumberOfLinks == 0;
}

log_file::lock_result log_file::lock_handle(intptr_t handle) {
    OVERLAPPED at = {};
    at.OffsetHigh = kLockOffsetHigh;
    if (::LockFileEx(reinterpret_cast<HANDLE>(handle),
                     LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return lock_result::locked;
    return ::GetLastError() == ERROR_LOCK_VIOLATION ? lock_result::busy : lock_result::unsupported;
}

void log_file::unlock_handle(intptr_t handle) {
    OVERLAPPED at = {};
    at.OffsetHigh = kLockOffsetHigh;
    ::UnlockFileEx(reinterpret_cast<HANDLE>(handle), 0, 1, 0, &at);
}

bool log_file::rename_replacing(const std::string& from, const std::string& to) {
    // Fails while another process holds the log open without
    // FILE_SHARE_DELETE (a viewer, say), and while anyone holds the ".1" file
    // open at all: a rename does not replace an open file. The caller tries
    // again later.
    return ::MoveFileExW(utf8_to_wide(from).c_str(), utf8_to_wide(to).c_str(),
                         MOVEFILE_REPLACE_EXISTING) != FALSE;
}

}  // namespace common
