#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "common/sys.h"

namespace common {

// Every log line is stamped with these; getpid and gettid are system calls,
// so each id is asked for once: per process, and per thread.
uint32_t current_process_id() {
    static const uint32_t pid = static_cast<uint32_t>(::getpid());
    return pid;
}

uint32_t current_thread_id() {
    thread_local const uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
    return tid;
}

local_time current_local_time() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // The broken-down time changes once a second; localtime_r takes the C
    // library's time-zone lock, so each thread keeps its last answer.
    thread_local time_t last_second = -1;
    thread_local struct tm last_tm;
    if (ts.tv_sec != last_second) {
        ::localtime_r(&ts.tv_sec, &last_tm);
        last_second = ts.tv_sec;
    }
    return local_time{last_tm.tm_year + 1900,
                      last_tm.tm_mon + 1,
                      last_tm.tm_mday,
                      last_tm.tm_hour,
                      last_tm.tm_min,
                      last_tm.tm_sec,
                      static_cast<int>(ts.tv_nsec / 1000000)};
}

uint32_t system_tick_count() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void set_environment_variable(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

void close_os_handle(void* handle) {
    if (handle != nullptr) ::close(static_cast<int>(reinterpret_cast<intptr_t>(handle)));
}

}  // namespace common
