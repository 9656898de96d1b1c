// A host DLL that creates and initialises a client from its DllMain, under
// the Windows loader lock. The header tells hosts not to; this DLL checks
// that a host that does it anyway is not hung by the library: no thread the
// library starts can run until the lock is free, so init must not wait for
// one. The log directory comes from VELMORA_LOADER_LOCK_DIR.
#include <windows.h>

#include <string>

#include "common/text_win.h"
#include "velmora/velmora.h"

namespace {

IVelmora* g_client = nullptr;

std::string environmentUtf8(const wchar_t* name) {
    wchar_t value[MAX_PATH] = {};
    const DWORD n = ::GetEnvironmentVariableW(name, value, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::string();
    return common::wide_to_utf8(std::wstring(value, n));
}

}  // namespace

extern "C" __declspec(dllexport) IVelmora* loaderLockClient() {
    return g_client;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        const std::string dir = environmentUtf8(L"VELMORA_LOADER_LOCK_DIR");
        if (dir.empty()) return FALSE;
        g_client = CreateInstance_Velmora();
        g_client->init(dir.c_str());
    }
    return TRUE;
}
