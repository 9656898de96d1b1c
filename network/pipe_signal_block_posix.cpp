/*
 * Blocks SIGPIPE on the calling thread from construction to destruction, then takes any one raised
 * meanwhile before restoring the saved mask, so it never reaches the thread.
 */
#include "network/pipe_signal_block_posix.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

namespace tools::network {

PipeSignalBlock::PipeSignalBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // One pending already (from the host's code on this thread) stays the host's.
    hadPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
}

PipeSignalBlock::~PipeSignalBlock() {
    if (!blocked_) return;
    if (!hadPending_) {
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{0, 0};
            // A zero timeout takes the pending signal without waiting; EINTR retries.
            while (sigtimedwait(&pipe_, nullptr, &now) == -1 && errno == EINTR) {
            }
        }
    }
    // Restored only after the take, else unblocking would deliver it.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace tools::network
