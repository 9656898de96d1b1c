// The library's only export.
#include <cstring>
#include <new>

#include "client/velmora_impl.h"

extern "C" VELMORA_EXPORT IVelmora* CreateInstance_Velmora() {
    // The storage is zero-filled before the client is constructed in it, so
    // that no byte of the object is ever left undefined.
    void* storage = ::operator new(sizeof(CVelmoraImpl));
    std::memset(storage, 0, sizeof(CVelmoraImpl));
    try {
        return new (storage) CVelmoraImpl();
    } catch (...) {
        ::operator delete(storage);
        throw;
    }
}
