// The library's only export.
#include <cstring>
#include <new>

#include "client/velmora_impl.h"
#include "common/guarded.h"
#include "network/http_transport.h"

extern "C" VELMORA_EXPORT IVelmora* CreateInstance_Velmora() {
    // Null when the client cannot be made (out of memory, or no thread
    // primitive): nothing thrown inside the library reaches the host.
    IVelmora* client = nullptr;
    common::guarded("CreateInstance_Velmora", [&] {
        // What of the HTTP library's process-wide set-up must come before
        // the library's threads, on the host's thread.
        tools::network::InitHttpLibraryBeforeThreads();
        // The storage is zero-filled before the client is constructed in it,
        // so that no byte of the object is ever left undefined.
        void* storage = ::operator new(sizeof(CVelmoraImpl));
        std::memset(storage, 0, sizeof(CVelmoraImpl));
        try {
            client = new (storage) CVelmoraImpl();
        } catch (...) {
            ::operator delete(storage);
            throw;
        }
    });
    return client;
}
