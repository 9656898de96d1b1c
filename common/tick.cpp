/*
 * A millisecond tick that tests can take over: a function stored with set_tick_source_for_testing
 * replaces the system count until null is stored again.
 */
#include <atomic>

#include "common/sys.h"

namespace common {

uint32_t system_tick_count();  // sys_posix.cpp / sys_win.cpp

namespace {
std::atomic<tick_source> g_tick_source{nullptr};
}  // namespace

uint32_t tick_count() {
    // Acquire pairs with the release store, so a source set on another thread is seen here.
    tick_source source = g_tick_source.load(std::memory_order_acquire);
    return source ? source() : system_tick_count();
}

void set_tick_source_for_testing(tick_source source) {
    g_tick_source.store(source, std::memory_order_release);
}

}  // namespace common
