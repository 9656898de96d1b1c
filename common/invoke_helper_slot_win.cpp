#include <windows.h>

#include <atomic>
#include <system_error>

#include "common/invokable.h"
#include "common/invoke_helper_slot.h"
#include "common/tls_index_win.h"

// The image this code is linked into (MinGW's linker defines it).
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace tools {

namespace {

// One per thread that made a helper, linked into a list of all of them, so
// that the helpers of threads that outlive the library can be freed when it
// is unloaded.
struct slot_node {
    std::shared_ptr<invoke_helper> helper;
    slot_node* prev = nullptr;
    slot_node* next = nullptr;
};

// Plain data only: nothing here has a destructor for the runtime to register.
SRWLOCK g_lock = SRWLOCK_INIT;
std::atomic<DWORD> g_slot{TLS_OUT_OF_INDEXES};
slot_node* g_nodes = nullptr;  // under g_lock

DWORD tls_slot() {
    const DWORD slot = common::tls_index_once(g_slot, g_lock);
    if (slot == TLS_OUT_OF_INDEXES)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "TlsAlloc");
    return slot;
}

void unlink_locked(slot_node* node) {
    if (node->prev) node->prev->next = node->next;
    if (node->next) node->next->prev = node->prev;
    if (g_nodes == node) g_nodes = node->next;
}

// The calling thread is ending: its helper goes.
void release_this_thread() {
    const DWORD slot = g_slot.load(std::memory_order_acquire);
    if (slot == TLS_OUT_OF_INDEXES) return;
    auto* node = static_cast<slot_node*>(::TlsGetValue(slot));
    if (node == nullptr) return;
    ::TlsSetValue(slot, nullptr);
    ::AcquireSRWLockExclusive(&g_lock);
    unlink_locked(node);
    ::ReleaseSRWLockExclusive(&g_lock);
    delete node;
}

// The library is being unloaded while the process goes on: every helper
// goes, also those of threads that are still running, and the slot with them.
void release_all_threads() {
    ::AcquireSRWLockExclusive(&g_lock);
    slot_node* nodes = g_nodes;
    g_nodes = nullptr;
    const DWORD slot = g_slot.exchange(TLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
    ::ReleaseSRWLockExclusive(&g_lock);
    while (nodes != nullptr) {
        slot_node* next = nodes->next;
        delete nodes;
        nodes = next;
    }
    if (slot != TLS_OUT_OF_INDEXES) ::TlsFree(slot);
}

void NTAPI on_tls_event(PVOID, DWORD reason, PVOID reserved) {
    if (reason == DLL_THREAD_DETACH) {
        release_this_thread();
    } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr &&
               reinterpret_cast<HMODULE>(&__ImageBase) != ::GetModuleHandleW(nullptr)) {
        // FreeLibrary of this library. At process exit (reserved set) the
        // other threads are gone already, maybe holding g_lock: nothing is
        // freed then, the process's memory goes with it.
        release_all_threads();
    }
}

}  // namespace

std::shared_ptr<invoke_helper>& this_thread_invoke_helper_slot() {
    const DWORD slot = tls_slot();
    auto* node = static_cast<slot_node*>(::TlsGetValue(slot));
    if (node != nullptr) return node->helper;
    node = new slot_node;
    ::AcquireSRWLockExclusive(&g_lock);
    node->next = g_nodes;
    if (g_nodes) g_nodes->prev = node;
    g_nodes = node;
    ::ReleaseSRWLockExclusive(&g_lock);
    ::TlsSetValue(slot, node);
    return node->helper;
}

}  // namespace tools

// The loader calls the image's TLS callbacks for every thread that ends while
// the image is loaded, and when it is unloaded; MinGW's runtime lists those
// placed in the .CRT$XL? sections between its own first and last entries.
extern "C" {
__attribute__((section(".CRT$XLV"), used)) PIMAGE_TLS_CALLBACK velmora_invoke_helper_tls_callback =
    tools::on_tls_event;
}
