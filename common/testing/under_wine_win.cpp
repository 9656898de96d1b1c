#include <windows.h>

#include "common/testing/under_wine.h"

namespace velmora::testing {

bool UnderWine() {
    // Wine's ntdll exports its version; Windows' does not.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace velmora::testing
