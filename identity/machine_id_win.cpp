#include <objbase.h>
#include <shlobj.h>
#include <windows.h>

#include <cstring>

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

bool platformRoamingFolder(std::string& folder) {
    char path[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                                  SHGFP_TYPE_CURRENT, path)))
        return false;
    folder = path;
    return true;
}

}  // namespace identity
