#include <windows.h>

#include <vector>

#include "common/settings.h"
#include "common/text_win.h"

namespace common {

bool read_setting(const char* name, std::string* value) {
    const std::wstring wideName = utf8_to_wide(name);
    // The size asked for includes the terminating NUL; the variable may change
    // between the two calls, so ask again while it grows.
    std::vector<wchar_t> buffer(256);
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), buffer.data(),
                                                  static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
            value->clear();  // set, and empty
            return true;
        }
        if (n < buffer.size()) {
            *value = wide_to_utf8(std::wstring(buffer.data(), n));
            return true;
        }
        buffer.resize(n);
    }
}

}  // namespace common
