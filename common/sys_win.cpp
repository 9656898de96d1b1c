/*
 * Windows versions of the common system calls. Process and thread ids and the millisecond tick
 * come straight from the system, and the local time comes from SYSTEMTIME. Environment variables
 * are set through the wide API after UTF-8 conversion.
 */
#include <windows.h>

#include "common/sys.h"
#include "common/text_win.h"

namespace common {

uint32_t current_process_id() {
    return ::GetCurrentProcessId();
}

uint32_t current_thread_id() {
    return ::GetCurrentThreadId();
}

local_time current_local_time() {
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    return local_time{st.wYear,   st.wMonth,  st.wDay,         st.wHour,
                      st.wMinute, st.wSecond, st.wMilliseconds};
}

uint32_t system_tick_count() {
    // A 32-bit millisecond count, so it wraps to zero after 2^32 ms, about 49.7 days.
    return ::GetTickCount();
}

void set_environment_variable(const char* name, const std::string& value) {
    ::SetEnvironmentVariableW(utf8_to_wide(name).c_str(), utf8_to_wide(value).c_str());
}

void close_os_handle(void* handle) {
    // Null and INVALID_HANDLE_VALUE both mean no handle, so neither reaches CloseHandle.
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
}

}  // namespace common
