/*
 * Reads the fixed file-version record of the loaded velmora.dll through the version API and joins
 * its first three parts; each failing step returns a text beginning with "?".
 */
#include <windows.h>

#include <string>
#include <vector>

#include "library_version.h"

std::string loadedLibraryVersion() {
    const HMODULE module = ::GetModuleHandleW(L"velmora.dll");
    if (module == nullptr) return "?velmora.dll is not loaded";
    wchar_t path[MAX_PATH];
    if (::GetModuleFileNameW(module, path, MAX_PATH) == 0) return "?no module file name";
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0) return "?no version resource";
    std::vector<char> data(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    // 0xFEEF04BD is the signature a VS_FIXEDFILEINFO carries; any other value means the block
    // found is not that record.
    if (!::GetFileVersionInfoW(path, 0, size, data.data()) ||
        !::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) ||
        fixed == nullptr || fixed->dwSignature != 0xFEEF04BD) {
        return "?unreadable version resource";
    }
    return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(fixed->dwFileVersionLS));
}
