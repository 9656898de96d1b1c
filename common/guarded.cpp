#include "common/guarded.h"

#include "common/logger.h"

namespace common {

void log_caught(const char* operation, const char* what) noexcept {
    try {
        log_line(kLogError) << operation << " failed: " << (what ? what : "unknown exception");
    } catch (...) {
        // No memory for the line: the failure goes unlogged.
    }
}

}  // namespace common
