#include "client/reply_error_log.h"

#include "common/logger.h"

void logReplyError() noexcept {
    try {
        common::log_line(common::kLogError) << "  error! ";
    } catch (...) {
        // Nothing more can be reported.
    }
}
