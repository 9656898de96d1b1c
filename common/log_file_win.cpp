#include <windows.h>

#include "common/log_file.h"
#include "common/text_win.h"

namespace common {

void log_file::open_append(const std::string& path) {
    close();
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end,
    // also when another process appends to the same file.
    HANDLE h = ::CreateFileW(utf8_to_wide(path).c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    handle_ = h == INVALID_HANDLE_VALUE ? kInvalid : reinterpret_cast<intptr_t>(h);
    good_.store(h != INVALID_HANDLE_VALUE, std::memory_order_release);
}

bool log_file::write(const char* data, size_t size) {
    if (handle_ == kInvalid || !good()) return false;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    while (size > 0) {
        DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(h, data, chunk, &written, nullptr) || written == 0) {
            good_.store(false, std::memory_order_release);
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

void log_file::close() {
    if (handle_ == kInvalid) return;
    if (!::CloseHandle(reinterpret_cast<HANDLE>(handle_)))
        good_.store(false, std::memory_order_release);
    handle_ = kInvalid;
}

}  // namespace common
