/*
 * Wraps an unnamed system event handle, created in the constructor and closed in the destructor.
 */
#include <windows.h>

#include <system_error>

#include "network/sync_event.h"

namespace win32::sync {

struct event::impl {
    HANDLE handle;
};

event::event(bool manualReset, bool initialState) : impl_(new impl{nullptr}) {
    impl_->handle =
        ::CreateEventW(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr);
    if (impl_->handle == nullptr)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "CreateEventW");
}

event::~event() {
    ::CloseHandle(impl_->handle);
}

void event::set() {
    ::SetEvent(impl_->handle);
}

void event::reset() {
    ::ResetEvent(impl_->handle);
}

bool event::wait(uint32_t timeoutMs) {
    // kInfinite equals the system's infinite wait. A time-out or a failed wait gives false, and
    // the system resets an auto-reset event itself.
    return ::WaitForSingleObject(impl_->handle, timeoutMs) == WAIT_OBJECT_0;
}

}  // namespace win32::sync
