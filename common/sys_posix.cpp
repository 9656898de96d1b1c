#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "common/sys.h"

namespace common {

uint32_t current_process_id() {
    return static_cast<uint32_t>(::getpid());
}

uint32_t current_thread_id() {
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

local_time current_local_time() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    ::localtime_r(&ts.tv_sec, &tm);
    return local_time{tm.tm_year + 1900,
                      tm.tm_mon + 1,
                      tm.tm_mday,
                      tm.tm_hour,
                      tm.tm_min,
                      tm.tm_sec,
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
