#include "common/logger.h"

namespace common {

namespace {

// A plain pointer: nothing to destroy when a thread ends.
thread_local const log_channel* t_channel = nullptr;

}  // namespace

const log_channel* bound_log_channel() {
    return t_channel;
}

void bind_log_channel(const log_channel* channel) {
    t_channel = channel;
}

}  // namespace common
