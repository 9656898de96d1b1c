#include <cstdlib>

#include "common/settings.h"

namespace common {

bool read_setting(const char* name, std::string* value) {
    const char* text = std::getenv(name);
    if (text == nullptr) return false;
    *value = text;
    return true;
}

}  // namespace common
