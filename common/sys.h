// Small operating-system seam for the infrastructure: ids, local time and
// handles. One implementation per platform (sys_posix.cpp, sys_win.cpp).
#ifndef VELMORA_COMMON_SYS_H_
#define VELMORA_COMMON_SYS_H_

#include <cstdint>
#include <string>

namespace common {

// The operating system's own numeric ids (getpid/gettid, GetCurrentProcessId/ThreadId).
uint32_t current_process_id();
uint32_t current_thread_id();

// Local wall-clock time with millisecond resolution.
struct local_time {
    int year;   // e.g. 2026
    int month;  // 1-12
    int day;    // 1-31
    int hour;
    int minute;
    int second;
    int millisecond;
};
local_time current_local_time();

// The system tick count in milliseconds (GetTickCount; CLOCK_MONOTONIC on
// POSIX), 32 bits, wrapping. Messages carry it as a send time.
uint32_t tick_count();
// Tests fix the tick count to get exact bytes; null restores the system's.
using tick_source = uint32_t (*)();
void set_tick_source_for_testing(tick_source source);

// Sets a variable in this process's environment, as the library's settings
// read it (common/settings.h); on Windows with SetEnvironmentVariableW.
void set_environment_variable(const char* name, const std::string& value);

// Closes an operating-system handle (a Win32 HANDLE, or a descriptor stored as
// a pointer-sized value on POSIX). Null is ignored.
void close_os_handle(void* handle);

}  // namespace common

#endif  // VELMORA_COMMON_SYS_H_
