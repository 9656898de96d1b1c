/*
 * Implements the reference-counted context that WinInet's asynchronous handles share. Create makes
 * the context's two events. OnStatus turns WinInet's notifications into the context's state and
 * signals. PinModule keeps the module loaded. On a completion, OnStatus stores the result and
 * error before setting the completion event, so a thread woken by that event reads the new values.
 * A handle-closing notice lowers the open count, sets the closed event when the count reaches
 * zero, and then drops that handle's reference.
 */
#include "network/wininet_io_win.h"

#include <mutex>
#include <new>

namespace tools::network {

ExchangeIo* ExchangeIo::Create() {
    // Auto-reset and unsignalled, so each completion wakes one wait.
    const HANDLE completed = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Manual-reset and created signalled, because no handle is open yet.
    const HANDLE closed = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ExchangeIo* io = completed != nullptr && closed != nullptr ? new (std::nothrow)
                                                                     ExchangeIo(completed, closed)
                                                               : nullptr;
    // This also covers a failed allocation: whichever event was made is closed, so nothing leaks.
    if (io == nullptr) {
        if (completed != nullptr) ::CloseHandle(completed);
        if (closed != nullptr) ::CloseHandle(closed);
    }
    return io;
}

ExchangeIo::~ExchangeIo() {
    ::CloseHandle(completed_);
    ::CloseHandle(closed_);
}

void CALLBACK ExchangeIo::OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                   DWORD length) {
    auto* io = reinterpret_cast<ExchangeIo*>(context);
    if (io == nullptr) return;
    if (status == INTERNET_STATUS_REQUEST_COMPLETE && info != nullptr &&
        length >= sizeof(INTERNET_ASYNC_RESULT)) {
        const auto* result = static_cast<const INTERNET_ASYNC_RESULT*>(info);
        io->result_ = result->dwResult;
        io->error_ = result->dwError;
        ::SetEvent(io->completed_);
    } else if (status == INTERNET_STATUS_CONNECTED_TO_SERVER) {
        io->connected_.store(true);
    } else if (status == INTERNET_STATUS_RESPONSE_RECEIVED) {
        // Its information is the count of bytes received.
        if (info != nullptr && length >= sizeof(DWORD) && *static_cast<const DWORD*>(info) > 0)
            io->answered_.store(true);
    } else if (status == INTERNET_STATUS_CONNECTION_CLOSED) {
        io->connectionsClosed_.fetch_add(1);
    } else if (status == INTERNET_STATUS_REQUEST_SENT) {
        io->sentAt_.store(::GetTickCount64());
    } else if (status == INTERNET_STATUS_HANDLE_CLOSING) {
        // The handle's last notification: it lets go of the context.
        // The module is pinned (see PinModule), so the instructions that
        // follow the signal may run after the transport has gone.
        if (io->open_.fetch_sub(1) == 1) ::SetEvent(io->closed_);
        // This may free the context, so nothing may touch io after it.
        io->Release();
    }
}

void PinModule() {
    static std::once_flag once;
    // call_once pins only once, even when sessions start on several threads at the same time.
    std::call_once(once, [] {
        // FROM_ADDRESS finds the module that holds the callback, and PIN keeps that module loaded
        // until the process ends.
        HMODULE self = nullptr;
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             reinterpret_cast<LPCWSTR>(&ExchangeIo::OnStatus), &self);
    });
}

}  // namespace tools::network
