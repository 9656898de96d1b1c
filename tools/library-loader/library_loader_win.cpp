#include <windows.h>

#include "tools/library-loader/library_loader.h"

namespace {

// UTF-8 <-> UTF-16 at the Windows calls.
std::wstring wide(const std::string& text) {
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                              n);
    return out;
}

std::string narrow(const std::wstring& text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                              nullptr, nullptr);
    return out;
}

}  // namespace

LibraryLoader::~LibraryLoader() {
    if (module_) ::FreeLibrary(static_cast<HMODULE>(module_));
}

std::string LibraryLoader::defaultPath() {
    wchar_t self[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring exe(self, n);
    std::wstring dir = exe.substr(0, exe.find_last_of(L"\\/"));
    return narrow(dir) + "\\velmora.dll";
}

bool LibraryLoader::load(const std::string& path, std::string* error) {
    HMODULE module = ::LoadLibraryW(wide(path).c_str());
    if (!module) {
        *error =
            "LoadLibraryW failed for " + path + " (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    module_ = module;
    factory_ = reinterpret_cast<CreateInstance_Velmora_fn>(
        reinterpret_cast<void*>(::GetProcAddress(module, "CreateInstance_Velmora")));
    if (!factory_) {
        *error = "CreateInstance_Velmora not found in " + path;
        return false;
    }
    return true;
}
