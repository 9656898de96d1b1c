/*
 * Each thread's slot is a thread_local, destroyed by the runtime when the thread exits.
 */
#include "common/invokable.h"
#include "common/invoke_helper_slot.h"

namespace tools {

std::shared_ptr<invoke_helper>& this_thread_invoke_helper_slot() {
    thread_local std::shared_ptr<invoke_helper> slot;
    return slot;
}

}  // namespace tools
