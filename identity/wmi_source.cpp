// The once-per-process WMI value: the first call starts the query thread, and
// later calls pick up its result when it is ready, never waiting for it.
#include <atomic>
#include <string>

#include "identity/fingerprint_sources.h"

namespace identity {

namespace {

std::atomic<int32_t> wmiState{0};
// Written only by the query thread before it sets wmiState to 2, read only
// after seeing 2. Never destroyed: the detached query thread may still be
// storing it while the process runs its exit handlers.
std::string& wmiResult = *new std::string;

}  // namespace

std::string wmiString() {
    int32_t expected = 0;
    if (wmiState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        startWmiQueryThread();
        return std::string();
    }
    if (wmiState.load(std::memory_order_acquire) == 2) return wmiResult;
    return std::string();
}

int32_t wmiQueryState() {
    return wmiState.load(std::memory_order_acquire);
}

bool wmiQueryPending() {
    return wmiState.load(std::memory_order_acquire) == 1;
}

void publishWmiResult(std::string result) {
    if (!wmiQueryPending()) return;
    wmiResult = std::move(result);
    wmiState.store(2, std::memory_order_release);
}

}  // namespace identity
