// The thread's log channel in a TLS index of its own rather than a
// thread_local: MinGW keeps thread_local variables in memory that libgcc
// allocates per thread and frees through a destructor it registers, which
// would outlive an unloaded library (see invoke_helper_slot.h). A plain
// pointer in a TLS index needs nothing when a thread ends; the index itself
// is freed when the library is unloaded.
#include <windows.h>

#include <atomic>

#include "common/logger.h"
#include "common/tls_index_win.h"

// The image this code is linked into (MinGW's linker defines it).
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace common {

namespace {

SRWLOCK g_lock = SRWLOCK_INIT;
std::atomic<DWORD> g_slot{TLS_OUT_OF_INDEXES};

void NTAPI on_tls_event(PVOID, DWORD reason, PVOID reserved) {
    // FreeLibrary of this library; at process exit (reserved set) the index
    // goes with the process.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr &&
        reinterpret_cast<HMODULE>(&__ImageBase) != ::GetModuleHandleW(nullptr)) {
        const DWORD slot = g_slot.exchange(TLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
        if (slot != TLS_OUT_OF_INDEXES) ::TlsFree(slot);
    }
}

}  // namespace

const log_channel* bound_log_channel() {
    const DWORD slot = g_slot.load(std::memory_order_acquire);
    if (slot == TLS_OUT_OF_INDEXES) return nullptr;
    // TlsGetValue sets the thread's last error to ERROR_SUCCESS; a log line
    // must not change what a caller reads from GetLastError next.
    const DWORD error = ::GetLastError();
    const void* channel = ::TlsGetValue(slot);
    ::SetLastError(error);
    return static_cast<const log_channel*>(channel);
}

void bind_log_channel(const log_channel* channel) {
    // No index left in the process: the thread's lines are dropped.
    const DWORD slot = channel != nullptr ? tls_index_once(g_slot, g_lock) : g_slot.load();
    if (slot == TLS_OUT_OF_INDEXES) return;
    const DWORD error = ::GetLastError();
    ::TlsSetValue(slot, const_cast<log_channel*>(channel));
    ::SetLastError(error);
}

}  // namespace common

// The loader calls the image's TLS callbacks when it is unloaded (see
// invoke_helper_slot_win.cpp).
extern "C" {
__attribute__((section(".CRT$XLV"), used)) PIMAGE_TLS_CALLBACK velmora_log_binding_tls_callback =
    common::on_tls_event;
}
