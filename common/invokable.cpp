/*
 * Fills each thread's slot with an invoke_helper on first use and counts live helpers. The count
 * goes up when a slot is filled and down in the helper's destructor.
 */
#include "common/invokable.h"

#include "common/invoke_helper_slot.h"
#include "common/sys.h"

namespace tools {

std::atomic<uint64_t> g_next_invokable_id{1};

namespace {
std::atomic<uint64_t> g_helpers_alive{0};
}  // namespace

invoke_helper* current_thread_invoke_helper() {
    std::shared_ptr<invoke_helper>& slot = this_thread_invoke_helper_slot();
    if (!slot) {
        // Only the first call on a thread makes a helper. Later calls return the same one, and an
        // exception from the slot leaves this function.
        slot = std::make_shared<invoke_helper>(common::current_thread_id());
        g_helpers_alive.fetch_add(1, std::memory_order_relaxed);
    }
    return slot.get();
}

uint64_t invoke_helpers_alive() {
    return g_helpers_alive.load(std::memory_order_relaxed);
}

invoke_helper::~invoke_helper() {
    {
        // The handle is closed and cleared under the helper's mutex.
        std::lock_guard<std::mutex> lock(mutex);
        if (handle != nullptr) {
            common::close_os_handle(handle);
            handle = nullptr;
            thread_id = 0;
        }
    }
    g_helpers_alive.fetch_sub(1, std::memory_order_relaxed);
    // Members go in reverse order: references, then callables.
}

}  // namespace tools
