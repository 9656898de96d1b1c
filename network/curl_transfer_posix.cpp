#include "network/curl_transfer_posix.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tools::network {

CURLcode WakeableTransfer::Perform(CURL* easy, ExchangeEvents& events, WaitLimit::Stop* stopped) {
    CURLM* multi;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (multi_ == nullptr) multi_ = curl_multi_init();
        multi = multi_;
    }
    if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    CURLMcode mc = CURLM_OK;
    for (;;) {
        int running = 0;
        mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) break;
        bool done = false;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        if (running == 0) {
            result = CURLE_FAILED_INIT;  // ended without saying how
            break;
        }
        // A wake-up between this look and the wait is not lost: it
        // leaves the multi handle's wake-up socket readable.
        const WaitLimit limit = events.Limit();
        if (limit.stop != WaitLimit::Stop::kNo) {
            *stopped = limit.stop;
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // libcurl's own time-outs shorten the wait; so do Wake and the limit.
        const auto waitMs = std::min<std::chrono::milliseconds::rep>(limit.wait.count(), 1000);
        mc = curl_multi_poll(multi, nullptr, 0,
                             static_cast<int>(std::max<decltype(waitMs)>(waitMs, 1)), nullptr);
        if (mc != CURLM_OK) break;
    }
    if (mc != CURLM_OK)
        result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
    // A transfer that did not end closes its connection here.
    curl_multi_remove_handle(multi, easy);
    return result;
}

void WakeableTransfer::Wake() noexcept {
    std::lock_guard<std::mutex> hold(mutex_);
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

void WakeableTransfer::Close() {
    CURLM* multi;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        multi = std::exchange(multi_, nullptr);
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
}

}  // namespace tools::network
