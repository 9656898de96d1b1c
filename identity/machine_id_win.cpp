#include <objbase.h>
#include <shlobj.h>
#include <windows.h>

#include <cstring>

#include "common/text_win.h"
#include "identity/machine_id_platform.h"

namespace identity {

const char kPlatformPathSeparator = '\\';

bool platformRandomGuid(uint8_t guid[16]) {
    GUID value;
    if (FAILED(::CoCreateGuid(&value))) return false;
    static_assert(sizeof value == 16, "a GUID is 16 bytes");
    std::memcpy(guid, &value, sizeof value);
    return true;
}

// The wide form: the ANSI form cannot spell a user name outside the ANSI code
// page, and the file would then never be found.
bool platformRoamingFolder(std::string& folder) {
    wchar_t path[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                                  SHGFP_TYPE_CURRENT, path)))
        return false;
    folder = common::wide_to_utf8(path);
    return true;
}

std::FILE* platformOpenForReading(const std::string& path) {
    return ::_wfopen(common::utf8_to_wide(path).c_str(), L"rb");
}

size_t platformPathLength(const std::string& path) {
    return common::utf8_to_wide(path).size();
}

}  // namespace identity
