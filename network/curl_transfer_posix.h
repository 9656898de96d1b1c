// Runs the transfers of the libcurl backend's easy handle
// (curl_http_posix.cpp) on a multi handle of its own. curl_easy_perform runs
// the same loop inside libcurl, but waits up to a second at a time and
// nothing outside it can cut a wait short: an abort (release()) was seen at
// the next progress callback only, most of a second later while the gateway
// kept silent or its name was being resolved. Here another thread wakes the
// wait (curl_multi_wakeup) and the transfer ends at once; so does the
// exchange's limit (http_backend.h). The multi handle keeps the kept
// connection and the DNS cache from one transfer to the next.
#ifndef VELMORA_NETWORK_CURL_TRANSFER_POSIX_H_
#define VELMORA_NETWORK_CURL_TRANSFER_POSIX_H_

#include <curl/curl.h>

#include <mutex>

#include "network/http_backend.h"

namespace tools::network {

class WakeableTransfer {
  public:
    WakeableTransfer() = default;
    WakeableTransfer(const WakeableTransfer&) = delete;
    WakeableTransfer& operator=(const WakeableTransfer&) = delete;
    ~WakeableTransfer() { Close(); }

    // The worker: runs the transfer of easy to its end, or until the
    // exchange's limit says it is to stop (CURLE_ABORTED_BY_CALLBACK then,
    // and `stopped` says why).
    CURLcode Perform(CURL* easy, ExchangeEvents& events, WaitLimit::Stop* stopped);
    // Any thread: a wait of the worker's returns now.
    void Wake() noexcept;
    // The worker, or the owner once the worker has ended: closes what the
    // multi handle keeps, the kept connection included.
    void Close();

  private:
    std::mutex mutex_;
    CURLM* multi_ = nullptr;  // made and closed by the worker; woken by any thread
};

}  // namespace tools::network

#endif  // VELMORA_NETWORK_CURL_TRANSFER_POSIX_H_
