// A reader/writer lock, for std::unique_lock and std::shared_lock, that
// gives back all it takes from the system when it goes.
//
// std::shared_mutex does not in the 32-bit DLL: MinGW's libstdc++ builds it
// on winpthreads' rwlock with its static initializer and therefore never
// destroys it, while winpthreads allocates the lock, with two semaphores,
// when it is first locked. Every std::shared_mutex that was ever locked
// leaks a heap block and two handles. rw_lock is a slim reader/writer lock
// on Windows, which holds no handle (rw_lock_win.cpp), and a pthread rwlock
// elsewhere (rw_lock_posix.cpp), both in place.
#ifndef VELMORA_COMMON_RW_LOCK_H_
#define VELMORA_COMMON_RW_LOCK_H_

namespace common {

class rw_lock {
  public:
    rw_lock() noexcept;
    ~rw_lock();
    rw_lock(const rw_lock&) = delete;
    rw_lock& operator=(const rw_lock&) = delete;

    void lock() noexcept;
    void unlock() noexcept;
    void lock_shared() noexcept;
    void unlock_shared() noexcept;

  private:
    // The platform's lock: an SRWLOCK or a pthread_rwlock_t.
    alignas(8) unsigned char state_[64];
};

}  // namespace common

#endif  // VELMORA_COMMON_RW_LOCK_H_
