#include "common/settings.h"

namespace common {

uint64_t numeric_setting(const char* name, uint64_t min, uint64_t max, uint64_t fallback,
                         std::string* rejected) {
    if (rejected != nullptr) rejected->clear();
    std::string text;
    if (!read_setting(name, &text) || text.empty()) return fallback;
    // Digits only: no sign, blank or suffix, and no more of them than fit.
    uint64_t value = 0;
    bool valid = text.size() <= 19;
    for (char c : text) {
        if (c < '0' || c > '9') valid = false;
        if (valid) value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (valid && value >= min && value <= max) return value;
    if (rejected != nullptr) *rejected = text;
    return fallback;
}

}  // namespace common
