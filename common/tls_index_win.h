// A TLS index of the library's, made on first use: one per process however
// many threads ask for it at once. Plain data only (an atomic and an
// SRWLOCK), so that nothing registers a destructor with the runtime; the
// owner frees the index when the library is unloaded.
#ifndef VELMORA_COMMON_TLS_INDEX_WIN_H_
#define VELMORA_COMMON_TLS_INDEX_WIN_H_

#include <windows.h>

#include <atomic>

namespace common {

// The index in `index`, allocated under `lock` if it is not yet;
// TLS_OUT_OF_INDEXES when the process has none left (GetLastError says why).
inline DWORD tls_index_once(std::atomic<DWORD>& index, SRWLOCK& lock) {
    DWORD slot = index.load(std::memory_order_acquire);
    if (slot != TLS_OUT_OF_INDEXES) return slot;
    ::AcquireSRWLockExclusive(&lock);
    slot = index.load(std::memory_order_relaxed);
    if (slot == TLS_OUT_OF_INDEXES) {
        slot = ::TlsAlloc();
        index.store(slot, std::memory_order_release);
    }
    ::ReleaseSRWLockExclusive(&lock);
    return slot;
}

}  // namespace common

#endif  // VELMORA_COMMON_TLS_INDEX_WIN_H_
