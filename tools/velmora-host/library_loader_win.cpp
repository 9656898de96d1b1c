/*
 * Loads the library from a UTF-8 path with LoadLibraryW, resolves its exported
 * CreateInstance_Velmora factory, and frees the module when the loader is destroyed; defaultPath
 * points at velmora.dll in the running executable's directory.
 */
#include <windows.h>

#include "common/text_win.h"
#include "library_loader.h"

LibraryLoader::~LibraryLoader() {
    if (module_) ::FreeLibrary(static_cast<HMODULE>(module_));
}

std::string LibraryLoader::defaultPath() {
    wchar_t self[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring exe(self, n);
    // Cuts at the last separator of either kind, so the directory keeps no trailing separator and
    // the file name is appended with one.
    std::wstring dir = exe.substr(0, exe.find_last_of(L"\\/"));
    return common::wide_to_utf8(dir) + "\\velmora.dll";
}

bool LibraryLoader::load(const std::string& path, std::string* error) {
    HMODULE module = ::LoadLibraryW(common::utf8_to_wide(path).c_str());
    if (!module) {
        *error =
            "LoadLibraryW failed for " + path + " (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    // The module is kept before the export lookup, so the destructor frees it even when the lookup
    // fails.
    module_ = module;
    factory_ = reinterpret_cast<CreateInstance_Velmora_fn>(
        reinterpret_cast<void*>(::GetProcAddress(module, "CreateInstance_Velmora")));
    if (!factory_) {
        *error = "CreateInstance_Velmora not found in " + path;
        return false;
    }
    return true;
}
