// Platform services of the machine id (machine_id_posix.cpp, machine_id_win.cpp).
#ifndef VELMORA_IDENTITY_MACHINE_ID_PLATFORM_H_
#define VELMORA_IDENTITY_MACHINE_ID_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace identity {

// A new random GUID as laid out in memory (CoCreateGuid; 16 bytes from the
// system's random source on POSIX).
bool platformRandomGuid(uint8_t guid[16]);

// The current user's roaming application-data folder as UTF-8, created when
// missing (CSIDL_APPDATA; $XDG_CONFIG_HOME or $HOME/.config on POSIX).
bool platformRoamingFolder(std::string& folder);

// Opens the file at `path` (UTF-8) for binary reading; null when it cannot be
// opened. Windows opens it by its wide name, so that a folder whose name the
// ANSI code page cannot spell is no obstacle.
std::FILE* platformOpenForReading(const std::string& path);

// Length of `path` (UTF-8) in the units the platform's paths are limited in:
// UTF-16 code units on Windows, bytes on POSIX.
size_t platformPathLength(const std::string& path);

// Separator between the folder and the file name.
extern const char kPlatformPathSeparator;

}  // namespace identity

#endif  // VELMORA_IDENTITY_MACHINE_ID_PLATFORM_H_
