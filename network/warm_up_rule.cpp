/*
 * Each call of Check decides whether the warm-up goes on and for how long. It goes on without
 * limit while no request waits, or once an answer without body is in. Over TLS, between send and
 * answer, it goes on for as long as the set-up took. In any other case it gives way, and from then
 * on every call gives way.
 */
#include "network/warm_up_rule.h"

namespace tools::network {

WarmUpRule::WarmUpRule(bool secure, const std::atomic<bool>& requestWaiting)
    : secure_(secure), requestWaiting_(requestWaiting) {}

void WarmUpRule::Sent() {
    sent_ = true;
    sentAt_ = SteadyClock::now();
}

void WarmUpRule::Answered(bool bodyToCome) {
    answered_ = true;
    bodyToCome_ = bodyToCome;
}

WaitLimit WarmUpRule::Check() {
    using std::chrono::milliseconds;
    WaitLimit limit;
    limit.wait = milliseconds::max();
    if (gaveWay_) {
        limit.stop = WaitLimit::Stop::kGiveWay;
        return limit;
    }
    if (!requestWaiting_.load() || (answered_ && !bodyToCome_)) return limit;
    if (secure_ && sent_ && !answered_) {
        const auto now = SteadyClock::now();
        if (!waitingSeen_) {
            waitingSeen_ = true;
            waitingSince_ = now;
        }
        // The time from construction to Sent, less the time the request has waited: set-up 80 ms,
        // waited 30 ms, leaves 50 ms, rounded up to whole milliseconds.
        const auto left = (sentAt_ - started_) - (now - waitingSince_);
        if (left > SteadyClock::duration::zero()) {
            limit.wait = std::chrono::ceil<milliseconds>(left);
            return limit;
        }
    }
    gaveWay_ = true;
    limit.stop = WaitLimit::Stop::kGiveWay;
    return limit;
}

}  // namespace tools::network
