// Nothing thrown inside the library may leave it: a host built with another
// runtime cannot catch what the library throws, and a host that does not
// expect an exception ends. Every entry point the host calls, and every call
// the worker threads make into code that may throw, runs through guarded(),
// which logs what was thrown and lets the caller carry on:
//
//     void CVelmoraImpl::setCallback(IVelmoraCallback* cb) {
//         common::guarded("CVelmoraImpl::setCallback", [&] { callback.set(cb); });
//     }
#ifndef VELMORA_COMMON_GUARDED_H_
#define VELMORA_COMMON_GUARDED_H_

#include <exception>

namespace common {

// Writes "<operation> failed: <what>" to the process log at level "err"
// ("unknown exception" when `what` is null). Never throws; a line that cannot
// be made is lost.
void log_caught(const char* operation, const char* what) noexcept;

// Runs body(). Returns true when it returned, false when it threw; what it
// threw is logged under `operation` and goes no further.
template <class Body>
bool guarded(const char* operation, Body&& body) noexcept {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        log_caught(operation, e.what());
    } catch (...) {
        log_caught(operation, nullptr);
    }
    return false;
}

}  // namespace common

#endif  // VELMORA_COMMON_GUARDED_H_
