// Blocks SIGPIPE on this thread for the life of the object, and takes back
// one raised meanwhile. With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone,
// and a TLS library that writes to the socket itself (rather than through
// libcurl's send with MSG_NOSIGNAL) raises it when a kept connection was
// reset: a host with the default action would die of it. The signal a write
// raises goes to the writing thread, so blocking it here is enough; the
// process's signal actions are never changed.
#ifndef VELMORA_NETWORK_PIPE_SIGNAL_BLOCK_POSIX_H_
#define VELMORA_NETWORK_PIPE_SIGNAL_BLOCK_POSIX_H_

#include <signal.h>

namespace tools::network {

class PipeSignalBlock {
  public:
    PipeSignalBlock();
    ~PipeSignalBlock();
    PipeSignalBlock(const PipeSignalBlock&) = delete;
    PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

  private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool hadPending_ = false;
    bool blocked_ = false;
};

}  // namespace tools::network

#endif  // VELMORA_NETWORK_PIPE_SIGNAL_BLOCK_POSIX_H_
