// Platform services of the machine id (machine_id_posix.cpp, machine_id_win.cpp).
#ifndef VELMORA_IDENTITY_MACHINE_ID_PLATFORM_H_
#define VELMORA_IDENTITY_MACHINE_ID_PLATFORM_H_

#include <cstdint>
#include <string>

namespace identity {

// A new random GUID as laid out in memory (CoCreateGuid; 16 bytes from the
// system's random source on POSIX).
bool platformRandomGuid(uint8_t guid[16]);

// The current user's roaming application-data folder, created when missing
// (CSIDL_APPDATA; $XDG_CONFIG_HOME or $HOME/.config on POSIX).
bool platformRoamingFolder(std::string& folder);

// Separator between the folder and the file name.
extern const char kPlatformPathSeparator;

}  // namespace identity

#endif  // VELMORA_IDENTITY_MACHINE_ID_PLATFORM_H_
