/*
 * Emulates the event with a flag guarded by a mutex, plus a condition variable on which set wakes
 * the waiters.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "network/sync_event.h"

namespace win32::sync {

struct event::impl {
    std::mutex mutex;
    std::condition_variable condition;
    bool manualReset;
    bool signalled;
};

event::event(bool manualReset, bool initialState) : impl_(new impl) {
    impl_->manualReset = manualReset;
    impl_->signalled = initialState;
}

event::~event() = default;

void event::set() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->signalled = true;
    // An auto-reset event releases one waiter; a manual one releases them all.
    if (impl_->manualReset)
        impl_->condition.notify_all();
    else
        impl_->condition.notify_one();
}

void event::reset() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->signalled = false;
}

bool event::wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // The predicate rechecks signalled after every wake-up, so a spurious wake-up never ends a
    // wait, and a set made before the wait is still seen.
    auto ready = [this] { return impl_->signalled; };
    if (timeoutMs == kInfinite)
        impl_->condition.wait(lock, ready);
    else if (!impl_->condition.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
        return false;
    // Clearing the flag under the lock lets only one waiter of an auto-reset event consume each
    // set.
    if (!impl_->manualReset) impl_->signalled = false;
    return true;
}

}  // namespace win32::sync
