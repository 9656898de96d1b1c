// Where a thread keeps its invoke_helper: empty in a new thread, released
// when the thread exits.
//
// POSIX keeps it in a thread_local (invoke_helper_slot_posix.cpp). Windows
// must not: in a MinGW DLL, registering the destructor of a thread_local
// takes a reference on the DLL, so FreeLibrary after the last client is
// released would not unload it, and the thread's exit would later drop that
// last reference from inside the DLL's own code. There the slot is a TLS
// index, emptied by the library's TLS callback when a thread exits, and every
// helper still held is freed when the library is unloaded
// (invoke_helper_slot_win.cpp).
#ifndef VELMORA_COMMON_INVOKE_HELPER_SLOT_H_
#define VELMORA_COMMON_INVOKE_HELPER_SLOT_H_

#include <memory>

namespace tools {

class invoke_helper;

// The calling thread's slot. Throws std::system_error when the system has no
// thread-local storage left for it.
std::shared_ptr<invoke_helper>& this_thread_invoke_helper_slot();

}  // namespace tools

#endif  // VELMORA_COMMON_INVOKE_HELPER_SLOT_H_
