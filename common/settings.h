// Run-time settings from the process environment, read when a client is
// initialised. One implementation per platform (settings_posix.cpp,
// settings_win.cpp): on Windows the process environment that
// SetEnvironmentVariableW changes, not the C runtime's copy made at start-up.
#ifndef VELMORA_COMMON_SETTINGS_H_
#define VELMORA_COMMON_SETTINGS_H_

#include <cstdint>
#include <string>

namespace common {

// The variable's value in UTF-8; false when it is not set.
bool read_setting(const char* name, std::string* value);

// A whole decimal number from `min` to `max`; `fallback` when the variable is
// absent, empty, or anything else. `rejected` (may be null) receives the text
// that was set but not taken, empty otherwise.
uint64_t numeric_setting(const char* name, uint64_t min, uint64_t max, uint64_t fallback,
                         std::string* rejected);

}  // namespace common

#endif  // VELMORA_COMMON_SETTINGS_H_
