#include <pthread.h>

#include <new>

#include "common/rw_lock.h"

namespace common {

namespace {

pthread_rwlock_t* native(unsigned char* state) {
    return std::launder(reinterpret_cast<pthread_rwlock_t*>(state));
}

}  // namespace

rw_lock::rw_lock() noexcept {
    static_assert(sizeof(pthread_rwlock_t) <= sizeof state_ && alignof(pthread_rwlock_t) <= 8);
    pthread_rwlock_init(new (state_) pthread_rwlock_t, nullptr);
}

rw_lock::~rw_lock() {
    pthread_rwlock_destroy(native(state_));
}

void rw_lock::lock() noexcept {
    pthread_rwlock_wrlock(native(state_));
}
void rw_lock::unlock() noexcept {
    pthread_rwlock_unlock(native(state_));
}
void rw_lock::lock_shared() noexcept {
    pthread_rwlock_rdlock(native(state_));
}
void rw_lock::unlock_shared() noexcept {
    pthread_rwlock_unlock(native(state_));
}

}  // namespace common
