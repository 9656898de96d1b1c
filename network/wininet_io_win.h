// The context of the WinInet backend's handles (wininet_http_win.cpp): what
// WinInet's status callback and the I/O of a pending call touch, and the
// notices of the status callback as the backend reads them. WinInet runs in
// its asynchronous mode: a call that has to wait for the network returns
// ERROR_IO_PENDING and ends with INTERNET_STATUS_REQUEST_COMPLETE, and may
// fill the call's buffers until then, or until the handle is reported
// closing, the last notification WinInet sends for a handle. So every open
// handle keeps its context alive until then.
#ifndef VELMORA_NETWORK_WININET_IO_WIN_H_
#define VELMORA_NETWORK_WININET_IO_WIN_H_

#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "network/request_body.h"

namespace tools::network {

// The layouts of the structures handed to WinInet, as 32-bit Windows has them.
static_assert(sizeof(void*) != 4 || sizeof(INTERNET_BUFFERSW) == 40, "INTERNET_BUFFERSW: 40 bytes");
static_assert(sizeof(void*) != 4 || sizeof(INTERNET_BUFFERSA) == 40, "INTERNET_BUFFERSA: 40 bytes");
static_assert(sizeof(void*) != 4 || sizeof(INTERNET_ASYNC_RESULT) == 8,
              "INTERNET_ASYNC_RESULT: 8 bytes");

inline HINTERNET H(void* handle) {
    return static_cast<HINTERNET>(handle);
}

// The backend's WinInet handles. Written under the handle lock, so that
// Abort may close them from another thread.
struct WinInetHandles {
    void* session = nullptr;     // InternetOpenW, kept
    void* connection = nullptr;  // InternetConnectW, kept for one server
    void* request = nullptr;     // HttpOpenRequestW, one per request
};

// Closes the handle in `slot`, if open, and sets it back to null. Under the
// handle lock.
inline void CloseHandleIn(void*& slot) {
    if (slot != nullptr) {
        ::InternetCloseHandle(H(slot));
        slot = nullptr;
    }
}

// The backend holds one reference, and every handle opened with the context
// holds one until WinInet reports it closing; the last reference frees it,
// whoever drops it.
class ExchangeIo {
  public:
    // Null when its events cannot be made.
    static ExchangeIo* Create();

    ExchangeIo(const ExchangeIo&) = delete;
    ExchangeIo& operator=(const ExchangeIo&) = delete;

    DWORD_PTR context() { return reinterpret_cast<DWORD_PTR>(this); }

    void Release() {
        if (refs_.fetch_sub(1) == 1) delete this;
    }

    // A handle was opened with this context; its closing is awaited. Called
    // under the handle lock, before anyone can close the handle.
    void Opened() {
        refs_.fetch_add(1);
        if (open_.fetch_add(1) == 0) ::ResetEvent(closed_);
    }

    // Signalled while no handle opened with this context is open, that is
    // once every one has been reported closing.
    HANDLE closed() const { return closed_; }

    // Before each call: a completion still signalled belongs to no call now.
    void BeginCall() { ::ResetEvent(completed_); }
    HANDLE completed() const { return completed_; }
    // The outcome the last INTERNET_STATUS_REQUEST_COMPLETE reported.
    bool succeeded() const { return result_ != 0; }
    DWORD error() const { return error_; }
    // Whether WinInet connected to the server since the last ResetConnected,
    // rather than sending on a socket it kept from an earlier request.
    bool connected() const { return connected_.load(); }
    // Whether bytes of an answer arrived since the last ResetConnected.
    bool answered() const { return answered_.load(); }
    void MarkAnswered() { answered_.store(true); }
    void ResetConnected() {
        connected_.store(false);
        answered_.store(false);
    }
    // How often WinInet reported closing a connection of this context's handle.
    long connectionsClosed() const { return connectionsClosed_.load(); }
    // The tick at which the request went out since the last ResetSent (its
    // connection and TLS made); 0: not yet.
    ULONGLONG sentAt() const { return sentAt_.load(); }
    void ResetSent() { sentAt_.store(0); }

    // WinInet's status callback, for every handle of the backend's.
    static void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                  DWORD length);

    // The buffers and counts of the call in flight: WinInet may fill them
    // until the call completes, or until the handle is reported closing.
    INTERNET_BUFFERSW send{};
    std::wstring headers;
    uint8_t piece[kBodyPieceSize] = {};
    DWORD written = 0;
    INTERNET_BUFFERSA read{};
    std::unique_ptr<uint8_t[]> readBuffer;

  private:
    ExchangeIo(HANDLE completed, HANDLE closed) : completed_(completed), closed_(closed) {}
    ~ExchangeIo();

    std::atomic<long> refs_{1};
    std::atomic<long> open_{0};
    HANDLE completed_;  // auto-reset: a pending call completed
    HANDLE closed_;     // manual-reset: no handle of this context is open
    DWORD_PTR result_ = 0;
    DWORD error_ = 0;
    std::atomic<bool> connected_{false};
    std::atomic<bool> answered_{false};
    std::atomic<long> connectionsClosed_{0};
    std::atomic<ULONGLONG> sentAt_{0};
};

// Keeps this module loaded for the rest of the process, from the first
// asynchronous session on. WinInet runs the status callback on threads of
// its own: whatever the callback signals (the closing a release() waits
// for), its last instructions run after the signal, so a host that unloads
// the library as soon as release() returns would have them run in a module
// that is gone. Only a module that cannot unload makes that safe.
void PinModule();

}  // namespace tools::network

#endif  // VELMORA_NETWORK_WININET_IO_WIN_H_
