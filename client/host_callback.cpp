#include "client/host_callback.h"

void HostCallback::set(IVelmoraCallback* next) {
    std::unique_lock<std::mutex> lock(mutex_);
    current_ = next;
    if (!inCall_ || caller_ == std::this_thread::get_id()) return;
    // Calls that start from now on take the new object: wait only for the
    // one that was running.
    const uint64_t running = callsStarted_;
    idle_.wait(lock, [&] { return !inCall_ || callsStarted_ != running; });
}

IVelmoraCallback* HostCallback::enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_ == nullptr) return nullptr;
    inCall_ = true;
    caller_ = std::this_thread::get_id();
    ++callsStarted_;
    return current_;
}

void HostCallback::leave() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inCall_ = false;
    }
    idle_.notify_all();
}
