#include <windows.h>

#include <new>

#include "common/rw_lock.h"

namespace common {

namespace {

SRWLOCK* native(unsigned char* state) {
    return std::launder(reinterpret_cast<SRWLOCK*>(state));
}

}  // namespace

rw_lock::rw_lock() noexcept {
    static_assert(sizeof(SRWLOCK) <= sizeof state_ && alignof(SRWLOCK) <= 8);
    ::InitializeSRWLock(new (state_) SRWLOCK);
}

// A slim reader/writer lock holds nothing to give back.
rw_lock::~rw_lock() = default;

void rw_lock::lock() noexcept {
    ::AcquireSRWLockExclusive(native(state_));
}
void rw_lock::unlock() noexcept {
    ::ReleaseSRWLockExclusive(native(state_));
}
void rw_lock::lock_shared() noexcept {
    ::AcquireSRWLockShared(native(state_));
}
void rw_lock::unlock_shared() noexcept {
    ::ReleaseSRWLockShared(native(state_));
}

}  // namespace common
