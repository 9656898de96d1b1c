// velmora.dll's entry point. It is the first object of the DLL (see
// CMakeLists.txt): its .eh_frame contribution comes right after the C
// runtime's start-up objects, ahead of every frame of the library.
//
// The 32-bit DLL unwinds with DWARF-2 tables and links libgcc statically.
// MinGW's start-up code (crtbegin.o) registers the DLL's tables with
// libgcc_s_dw2-1.dll instead of the DLL's own libgcc whenever a host has
// already loaded that DLL (every MinGW host built with the shared runtime),
// and the DLL's own unwinder then finds no tables: every throw, even one the
// library catches itself, would end in std::terminate. So once the runtime
// has started, the DLL checks that its own unwinder can find its own code,
// and if not, registers its tables with it as well; they are deregistered
// when the DLL is unloaded. 64-bit Windows unwinds through the system's
// tables and needs none of this.
#include <windows.h>

#include "velmora/velmora.h"

#if defined(__i386__)

// The static libgcc's registry of unwind tables (unwind-dw2-fde.h).
extern "C" {
void __register_frame_info(const void* begin, void* object);
void* __deregister_frame_info(const void* begin);
const void* _Unwind_Find_FDE(void* pc, void* bases);
}

namespace {

// Where this DLL's own frames begin: at offset 0 of this object's
// .eh_frame, as crtbegin.o marks the start of the whole table. Registering
// reads from here up to the terminator that crtend.o puts at the end.
__attribute__((section(".eh_frame"), aligned(4), used)) const char kEhFrameBegin[] = {};

// libgcc's `struct object`, six words, with room to spare.
void* g_frameObject[8];
bool g_registered = false;

bool ownUnwinderFindsOwnCode() {
    void* bases[3] = {};  // struct dwarf_eh_bases
    return _Unwind_Find_FDE(reinterpret_cast<void*>(&CreateInstance_Velmora), bases) != nullptr;
}

void registerUnwindTables() {
    if (ownUnwinderFindsOwnCode()) return;  // crtbegin.o registered them here
    __register_frame_info(kEhFrameBegin, g_frameObject);
    g_registered = true;
}

void deregisterUnwindTables() {
    if (!g_registered) return;
    __deregister_frame_info(kEhFrameBegin);
    g_registered = false;
}

}  // namespace

#else

namespace {
void registerUnwindTables() {}
void deregisterUnwindTables() {}
}  // namespace

#endif

// Called after the C runtime has run its constructors (crtbegin.o's
// registration among them) and before it runs the destructors.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        registerUnwindTables();
    } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        // FreeLibrary. At process exit the other threads are gone, maybe
        // holding libgcc's lock, and the tables go with the process.
        deregisterUnwindTables();
    }
    return TRUE;
}
