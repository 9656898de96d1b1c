// The WinInet backend of the HTTP transport (http_transport.h), in WinInet's
// asynchronous mode (INTERNET_FLAG_ASYNC). A call that has to wait for the
// network returns ERROR_IO_PENDING and ends with
// INTERNET_STATUS_REQUEST_COMPLETE on the status callback; the exchange waits
// for that completion or for Abort, whichever comes first.
//
// The session (InternetOpenW) and the connection handle (InternetConnectW,
// one server: scheme, host and port) are kept from one request to the next;
// each request has a request handle of its own, closed when it ends. The
// sockets themselves are WinInet's: it keeps a connection to a server open
// after an answer that allows it, hands it to the next request to that
// server, and connects afresh when the server has closed it meanwhile.
// Without keepAlive the three handles are closed after every request, and
// the request says "Connection: close", since WinInet pools its sockets
// across sessions.
//
// Every WinInet call on a handle is made under the handle lock, and Abort
// closes the handles under the same lock. No call blocks in this mode, so
// Abort never waits for the network, a handle is never closed while a call is
// being made on it, and no call is made on a closed (and possibly reused)
// handle value: once aborted, each call fails with 12017 instead. Closing a
// handle cancels the I/O that a call left pending, as WinInet documents for a
// call that returned ERROR_IO_PENDING.
//
// What WinInet may still touch after a call has returned (the status
// callback's context, the buffers and counts of a pending call) lives in an
// ExchangeIo that every open handle keeps alive until WinInet reports it
// closing, the last notification WinInet sends for a handle. The request
// handle has one, the kept session and connection another. Closing waits
// for those notifications: for the request's before the next request uses
// its buffers again, for all of them before the transport lets go, so that
// no status callback touches what the transport freed. The callback's own
// code stays: the module is pinned once the first session opens (PinModule).
//
// A reply succeeds only when it arrived whole (http_transport.h). WinInet
// parses the head and the chunks itself and, for a reply cut short, may hand
// over what came as if it were all: the exchange checks what WinInet reports
// (the request flags, the raw head, the framing headers, the count of body
// bytes, and for a chunked body what became of its connection).
#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "common/file_engine.h"
#include "network/http_transport.h"
#include "network/upload_file.h"
#include "network/wide_text.h"

namespace tools::network {

// The layouts of the structures handed to WinInet, as 32-bit Windows has them.
static_assert(sizeof(void*) != 4 || sizeof(URL_COMPONENTSW) == 60, "URL_COMPONENTSW: 60 bytes");
static_assert(sizeof(void*) != 4 || sizeof(INTERNET_BUFFERSW) == 40, "INTERNET_BUFFERSW: 40 bytes");
static_assert(sizeof(void*) != 4 || sizeof(INTERNET_BUFFERSA) == 40, "INTERNET_BUFFERSA: 40 bytes");
static_assert(sizeof(void*) != 4 || sizeof(INTERNET_ASYNC_RESULT) == 8,
              "INTERNET_ASYNC_RESULT: 8 bytes");

namespace {

HINTERNET H(void* handle) {
    return static_cast<HINTERNET>(handle);
}

constexpr DWORD kErrorCancelled = ERROR_INTERNET_OPERATION_CANCELLED;           // 12017
constexpr DWORD kErrorUnrecognizedScheme = ERROR_INTERNET_UNRECOGNIZED_SCHEME;  // 12006

// How long closing waits for WinInet's closing notifications. Windows sends
// them as soon as closing has cancelled the pending I/O; a WinInet that runs
// the I/O of a closed handle on to its own time-out (Wine's does) sends them
// only then, and the transport lets them come without waiting (see
// AwaitClosing).
constexpr DWORD kClosingWaitMs = 500;

// The time-out options, in the order they are set on the session.
constexpr DWORD kTimeoutOptions[] = {INTERNET_OPTION_CONNECT_TIMEOUT,
                                     INTERNET_OPTION_DATA_RECEIVE_TIMEOUT,
                                     INTERNET_OPTION_DATA_SEND_TIMEOUT,
                                     63,
                                     128,
                                     INTERNET_OPTION_RECEIVE_TIMEOUT,
                                     INTERNET_OPTION_SEND_TIMEOUT};

// The context of the transport's handles: what the status callback and the
// I/O of a pending call may touch. The transport holds one reference, and
// every handle opened with this context holds one until WinInet reports it
// closing; the last reference frees it, whoever drops it.
class ExchangeIo {
  public:
    // Null when its events cannot be made.
    static ExchangeIo* Create() {
        const HANDLE completed = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        const HANDLE closed = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
        ExchangeIo* io = completed != nullptr && closed != nullptr
                             ? new (std::nothrow) ExchangeIo(completed, closed)
                             : nullptr;
        if (io == nullptr) {
            if (completed != nullptr) ::CloseHandle(completed);
            if (closed != nullptr) ::CloseHandle(closed);
        }
        return io;
    }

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

    static void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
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
            io->Release();
        }
    }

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
    ~ExchangeIo() {
        ::CloseHandle(completed_);
        ::CloseHandle(closed_);
    }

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
void PinModule() {
    static std::once_flag once;
    std::call_once(once, [] {
        HMODULE self = nullptr;
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             reinterpret_cast<LPCWSTR>(&ExchangeIo::OnStatus), &self);
    });
}

// Base64 of the bytes, for a Basic credential.
std::string Base64(const std::string& bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
        out += kDigits[(group >> 18) & 63];
        out += kDigits[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
    }
    return out;
}

// The transport's WinInet handles. Written under the handle lock, so that
// Abort may close them from another thread.
struct WinInetHandles {
    void* session = nullptr;     // InternetOpenW, kept
    void* connection = nullptr;  // InternetConnectW, kept for one server
    void* request = nullptr;     // HttpOpenRequestW, one per request
};

// Closes the handle in `slot`, if open, and sets it back to null. Under the
// handle lock.
void CloseHandleIn(void*& slot) {
    if (slot != nullptr) {
        ::InternetCloseHandle(H(slot));
        slot = nullptr;
    }
}

// The server a connection handle was made for.
struct Server {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;

    bool operator==(const Server& other) const {
        return secure == other.secure && port == other.port && host == other.host;
    }
};

// What the waits of a warm-up (HttpTransport::WarmUp) watch besides their
// completion and Abort: a request that waits, which the owner's flag says
// and WakeWarmUp wakes them for.
struct WarmUpWatch {
    HANDLE wake = nullptr;  // auto-reset
    const std::atomic<bool>* requestWaiting = nullptr;
    bool secure = false;
    ULONGLONG started = 0;  // when the warm-up began
    bool answered = false;  // the answer's head came; the rest is short
    ULONGLONG waitingSince = 0;
    bool gaveWay = false;  // ended for a request that waits

    // Whether the warm-up may go on, and for how long a wait (INFINITE: as
    // long as it takes). It may while no request waits, and once its answer
    // came. A request that waits ends it, unless its request went out over
    // TLS: the answer is then a round trip off at most, less than the TCP
    // and TLS set-up of a new connection; the request waits for no longer
    // than the set-up took.
    bool MayGoOn(ULONGLONG sentAt, DWORD* waitMs) {
        *waitMs = INFINITE;
        if (answered || !requestWaiting->load()) return true;
        if (secure && sentAt != 0) {
            const ULONGLONG now = ::GetTickCount64();
            if (waitingSince == 0) waitingSince = now;
            const ULONGLONG allowed = sentAt > started ? sentAt - started : 0;
            const ULONGLONG waited = now - waitingSince;
            if (waited < allowed) {
                *waitMs = static_cast<DWORD>(allowed - waited);
                return true;
            }
        }
        gaveWay = true;
        return false;
    }
};

class Exchange {
  public:
    Exchange(TransportState& state, std::string& errorText,
             const std::function<void(uint32_t)>& pieceObserver, std::mutex& handleLock,
             WinInetHandles& handles, const std::atomic<bool>& aborted, HANDLE abortEvent,
             ExchangeIo& requestIo, ExchangeIo& keptIo, Server& server, bool keepAlive,
             const ProxySettings& proxy, ULONGLONG deadline)
        : s_(state),
          errorText_(errorText),
          pieceObserver_(pieceObserver),
          handleLock_(handleLock),
          handles_(handles),
          aborted_(aborted),
          abortEvent_(abortEvent),
          io_(requestIo),
          keptIo_(keptIo),
          server_(server),
          keepAlive_(keepAlive),
          proxy_(proxy),
          deadline_(deadline) {}

    // headers: the wide header block, in the request's ExchangeIo already.
    bool OpenAndSend(const wchar_t* url, const wchar_t* headers, const uint8_t* body,
                     int32_t bodyLength, const wchar_t* verb);
    bool ReadResponse();
    // After ReadResponse succeeded for a chunked body: WinInet hides the
    // chunks, and ends its reads alike at the last chunk and where the
    // connection ended. The connection tells them apart when the reply lets
    // it be kept: once the last chunk came, WinInet keeps it for the next
    // request; a connection that ended under the body is closed, during the
    // reads or, at the latest, with the request handle. So the owner closes
    // the request handle and waits for it, and the body was whole unless a
    // connection of the request was closed. A reply that announces its
    // connection's close gives nothing to tell by: there the end of WinInet's
    // reads is taken (Windows may fail the read of a cut one; Wine does not).
    bool chunkedEndToConfirm() const { return chunkedEndToConfirm_; }
    bool ChunkedBodyWhole(long connectionsClosedByNow) const {
        return closeReply_ || connectionsClosedByNow == closedAtReadsStart_;
    }
    // The failure of a chunked body that ChunkedBodyWhole found cut.
    void ChunkedBodyCut() {
        errorText_ = BodyCutShort(BodyFraming::kChunked, received_, 0, kErrorConnectionAborted);
    }
    // The warm-up's request (HttpTransport::WarmUp): OPTIONS to the URL on
    // the kept connection handle, its answer read to the end and dropped.
    // False, with the error text set, when it failed or was ended.
    bool WarmUp(const wchar_t* url, WarmUpWatch& watch);
    // The request went out (or was going out) and the connection ended
    // before a byte of the answer came: closed or reset by the server.
    bool DiedUnanswered() const {
        return unanswered_ == ERROR_INTERNET_CONNECTION_ABORTED ||
               unanswered_ == ERROR_INTERNET_CONNECTION_RESET;
    }

  private:
    struct Outcome {
        bool ok;
        DWORD error;  // the call's GetLastError, or the completion's error
    };

    // Makes one WinInet call under the handle lock; once the transport is
    // aborted, fails with 12017 instead, as a call on a closed handle does.
    template <typename Call>
    Outcome Locked(Call&& call);
    // Locked, then, for a call that returned ERROR_IO_PENDING, waits for its
    // completion or for Abort, which closes the handles and so cancels it,
    // or for the request's deadline (see Expire).
    template <typename Call>
    Outcome Run(Call&& call);
    // The request's time is up (TransportState::requestTimeoutMs): its
    // handle is closed as Abort closes it, for this request alone, and this
    // call and every later one of the exchange fail with
    // ERROR_INTERNET_TIMEOUT.
    Outcome Expire();
    // The answer's status code as a number, under the handle lock.
    Outcome QueryStatus(DWORD& status);
    // A value of the answer as text (a header, or the raw head); fails with
    // ERROR_HTTP_HEADER_NOT_FOUND when the answer has no such header.
    Outcome QueryText(DWORD level, std::wstring& text);
    // ", proxy http://host:port" (never its credentials), or the system's.
    std::string ProxyNamed() const {
        return proxy_.mode == ProxySettings::Mode::kUrl ? ", proxy " + proxy_.Name()
                                                        : std::string(", proxy of the system");
    }
    // ProxyNamed when `error` says that the proxy of the settings could not
    // be reached (or its name resolved).
    std::string ProxyUnreachable(DWORD error) const {
        const bool unreachable =
            proxy_.mode == ProxySettings::Mode::kUrl &&
            (error == ERROR_INTERNET_CANNOT_CONNECT || error == ERROR_INTERNET_NAME_NOT_RESOLVED);
        return unreachable ? ProxyNamed() : std::string();
    }
    // Whether the answer's head arrived whole, with the error text set when
    // it did not, or when asking failed.
    bool HeadWhole();
    // How the body is framed, and its announced length; false with the
    // error text set when asking failed or the length is not a number.
    bool Framing(BodyFraming& framing, uint64_t& announced);
    // Under the handle lock: keeps a handle just opened with `io`'s context
    // in `slot`.
    static void Keep(ExchangeIo& io, void** slot, HINTERNET handle) {
        io.Opened();
        *slot = handle;
    }

    // The connection handle for the server, kept from an earlier request or
    // made now. False with the error text set when it cannot be made.
    bool Connect(const wchar_t* hostName, INTERNET_PORT port, INTERNET_PORT crackedPort);
    bool SendWithBody(const wchar_t* headers, DWORD total);
    bool WritePiece(const void* data, DWORD size);
    // False when the exchange cannot go on: the end step failed.
    bool EndRequest();
    // Runs the step that sends the request and receives the answer's head
    // (HttpSendRequestW, or HttpEndRequestW after a body), and fails it
    // with `step`'s text when it fails or when no answer came.
    template <typename Call>
    bool ReceiveHead(const char* step, Call&& call);

    TransportState& s_;
    std::string& errorText_;
    const std::function<void(uint32_t)>& pieceObserver_;
    std::mutex& handleLock_;
    WinInetHandles& handles_;
    const std::atomic<bool>& aborted_;
    HANDLE abortEvent_;
    ExchangeIo& io_;
    ExchangeIo& keptIo_;
    Server& server_;
    const bool keepAlive_;
    const ProxySettings& proxy_;
    const ULONGLONG deadline_;  // GetTickCount64 by which the request ends
    bool expired_ = false;      // under the handle lock
    bool secure_ = false;
    DWORD unanswered_ = 0;    // the error of the failed send, write or end step
    bool plainSend_ = false;  // HttpSendRequestW, no body
    bool chunkedEndToConfirm_ = false;
    bool closeReply_ = false;  // the reply does not let the connection be kept
    long closedAtReadsStart_ = 0;
    uint64_t received_ = 0;
    WarmUpWatch* watch_ = nullptr;  // a warm-up's; null for a request
};

template <typename Call>
Exchange::Outcome Exchange::Locked(Call&& call) {
    std::lock_guard<std::mutex> hold(handleLock_);
    if (aborted_.load()) return {false, kErrorCancelled};
    if (expired_) return {false, ERROR_INTERNET_TIMEOUT};
    io_.BeginCall();
    if (call()) return {true, ERROR_SUCCESS};
    return {false, ::GetLastError()};
}

template <typename Call>
Exchange::Outcome Exchange::Run(Call&& call) {
    // Checked before each call too: a reply whose reads all complete at once
    // (a fast endless one) never waits.
    if (::GetTickCount64() >= deadline_) return Expire();
    const Outcome outcome = Locked(std::forward<Call>(call));
    if (outcome.ok || outcome.error != ERROR_IO_PENDING) return outcome;
    const HANDLE events[] = {io_.completed(), abortEvent_, watch_ ? watch_->wake : nullptr};
    const DWORD count = watch_ != nullptr ? 3 : 2;
    for (;;) {
        // A warm-up that has to give way ends here, cancelled; its owner
        // closes the request handle.
        DWORD waitMs = INFINITE;
        if (watch_ != nullptr && !watch_->MayGoOn(io_.sentAt(), &waitMs))
            return {false, kErrorCancelled};
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline_) return Expire();
        if (deadline_ - now < waitMs) waitMs = static_cast<DWORD>(deadline_ - now);
        switch (::WaitForMultipleObjects(count, events, FALSE, waitMs)) {
            case WAIT_OBJECT_0:
                return {io_.succeeded(), io_.succeeded() ? ERROR_SUCCESS : io_.error()};
            case WAIT_OBJECT_0 + 1:
                return {false, kErrorCancelled};
            case WAIT_OBJECT_0 + 2:
            case WAIT_TIMEOUT:
                continue;  // the deadline is checked above
            default:
                return {false, ::GetLastError()};
        }
    }
}

Exchange::Outcome Exchange::Expire() {
    std::lock_guard<std::mutex> hold(handleLock_);
    expired_ = true;
    // Closing the request handle cancels the call it left pending; the
    // kept session and connection stay for the next request.
    CloseHandleIn(handles_.request);
    return {false, ERROR_INTERNET_TIMEOUT};
}

bool Exchange::Connect(const wchar_t* hostName, INTERNET_PORT port, INTERNET_PORT crackedPort) {
    Server wanted{secure_, hostName, port};
    // For HTTP, InternetConnectW only records the server: it returns at once.
    // A handle made for another server goes; WinInet reports it closing
    // later, with the kept context still alive for it.
    const Outcome connected = Locked([&] {
        if (handles_.connection != nullptr && server_ == wanted) return true;
        CloseHandleIn(handles_.connection);
        const HINTERNET connection =
            ::InternetConnectW(H(handles_.session), hostName, port, nullptr, nullptr,
                               INTERNET_SERVICE_HTTP, 0, keptIo_.context());
        if (connection == nullptr) return false;
        Keep(keptIo_, &handles_.connection, connection);
        return true;
    });
    if (!connected.ok) {
        errorText_ = "InternetConnect fail, last error is " + std::to_string(connected.error) +
                     "hostName=" + WideToUtf8(hostName) + "port=" + std::to_string(crackedPort);
        return false;
    }
    server_ = std::move(wanted);
    return true;
}

bool Exchange::OpenAndSend(const wchar_t* url, const wchar_t* headers, const uint8_t* body,
                           int32_t bodyLength, const wchar_t* verb) {
    // Crack: the host into a buffer of its own, the path as a pointer into the
    // URL. With no extra-info component asked for, the path runs to the end
    // of the URL, query included.
    wchar_t hostName[256] = {};
    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = hostName;
    parts.dwHostNameLength = 255;
    parts.dwUrlPathLength = 1;
    if (!::InternetCrackUrlW(url, static_cast<DWORD>(::lstrlenW(url)), 0, &parts)) {
        errorText_ = "InternetCrackUrl fail, last error: " + std::to_string(::GetLastError());
        return false;
    }
    // Only HTTP goes out: an ftp or file URL would otherwise be sent as HTTP
    // to that scheme's port.
    const bool httpsUrl = parts.nScheme == INTERNET_SCHEME_HTTPS;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && !httpsUrl) {
        errorText_ =
            "InternetCrackUrl fail, last error: " + std::to_string(kErrorUnrecognizedScheme);
        return false;
    }
    // An https URL goes over TLS to its own port (443 when it names none); a
    // request marked secure upgrades an http URL to TLS on port 443.
    secure_ = s_.secure || httpsUrl;
    const INTERNET_PORT crackedPort = parts.nPort;
    const INTERNET_PORT port = secure_ && !httpsUrl ? INTERNET_DEFAULT_HTTPS_PORT : crackedPort;
    if (!Connect(hostName, port, crackedPort)) return false;

    const bool fileBody = body == nullptr && !s_.uploadPath.empty();
    const wchar_t* method;
    const wchar_t* version = L"HTTP/1.1";
    if (verb != nullptr) {
        method = verb;
    } else if (body != nullptr || fileBody) {
        method = L"POST";
    } else {
        method = L"GET";
        if (!secure_) version = L"HTTP/1.0";
    }

    // The path is empty for an URL such as "http://host"; ask for the root then.
    const wchar_t* object =
        (parts.lpszUrlPath != nullptr && parts.lpszUrlPath[0] != L'\0') ? parts.lpszUrlPath : L"/";
    const wchar_t* acceptTypes[] = {L"*/*", nullptr};
    // INTERNET_FLAG_SECURE asks for TLS with the server certificate checked
    // against the Windows trust store; no flag of this set ignores a
    // certificate error. No request follows a redirect: WinInet hands the
    // 3xx answer over, and its status fails the request. KEEP_CONNECTION
    // follows the setting.
    DWORD flags = s_.requestFlags | kNoAutoRedirect;
    if (secure_) flags |= kSecureRequestFlags;
    // The proxy's credentials: for clear text they go ahead of the request
    // (the header block has them, see WinInetHttp::Request); a tunnel is
    // WinInet's to open, and it answers the proxy's 407 with them, which
    // INTERNET_FLAG_NO_AUTH would forbid. The gateway asks for none.
    const bool proxyCredentials = proxy_.mode == ProxySettings::Mode::kUrl && !proxy_.user.empty();
    if (proxyCredentials && secure_) flags &= ~static_cast<DWORD>(INTERNET_FLAG_NO_AUTH);
    flags |= INTERNET_FLAG_NO_UI;
    if (keepAlive_)
        flags |= INTERNET_FLAG_KEEP_CONNECTION;
    else
        flags &= ~static_cast<DWORD>(INTERNET_FLAG_KEEP_CONNECTION);
    flags &= kRequestFlagsMask;
    const Outcome opened = Locked([&] {
        const HINTERNET request =
            ::HttpOpenRequestW(H(handles_.connection), method, object, version, nullptr,
                               acceptTypes, flags, io_.context());
        if (request == nullptr) return false;
        Keep(io_, &handles_.request, request);
        if (proxyCredentials) {
            const std::wstring user = Utf8ToWide(proxy_.user);
            const std::wstring password = Utf8ToWide(proxy_.password);
            ::InternetSetOptionW(request, INTERNET_OPTION_PROXY_USERNAME,
                                 const_cast<wchar_t*>(user.c_str()),
                                 static_cast<DWORD>(user.size()));
            ::InternetSetOptionW(request, INTERNET_OPTION_PROXY_PASSWORD,
                                 const_cast<wchar_t*>(password.c_str()),
                                 static_cast<DWORD>(password.size()));
        }
        // The session's time-outs reach the request on Windows by
        // inheritance; Wine's WinInet does not pass the send and receive ones
        // down, so the request is given them too (the same values, results
        // not checked).
        DWORD timeout = s_.timeoutMs;
        for (DWORD option : kTimeoutOptions)
            ::InternetSetOptionW(request, option, &timeout, sizeof(timeout));
        return true;
    });
    if (!opened.ok) {
        errorText_ = "HttpOpenRequest fail, last error is " + std::to_string(opened.error);
        return false;
    }

    const DWORD headersLength = headers != nullptr ? static_cast<DWORD>(::lstrlenW(headers)) : 0;
    plainSend_ = body == nullptr && !fileBody;
    if (plainSend_) {
        // The plain send is complete in itself: HttpEndRequestW belongs to
        // HttpSendRequestExW only.
        return ReceiveHead("HttpSendRequest", [&] {
            return ::HttpSendRequestW(H(handles_.request), headers, headersLength, nullptr, 0);
        });
    }

    if (body != nullptr) {
        const DWORD total = bodyLength > 0 ? static_cast<DWORD>(bodyLength) : 0;
        if (!SendWithBody(headers, total)) return false;
        bool ok = true;
        for (DWORD offset = 0; offset < total && ok; offset += kBodyPieceSize) {
            const DWORD piece = total - offset < kBodyPieceSize ? total - offset : kBodyPieceSize;
            ok = WritePiece(body + offset, piece);
        }
        // An aborted write keeps its own text; nothing more is asked of WinInet.
        if (!ok && aborted_.load()) return false;
        return EndRequest() && ok;
    }

    QmFileEngine file;
    uint64_t bytesToSend = 0;
    if (!OpenUploadFile(file, s_.uploadPath, s_.uploadBeginPos, errorText_, bytesToSend))
        return false;
    if (!SendWithBody(headers, static_cast<DWORD>(bytesToSend))) {
        file.close();
        return false;
    }
    const uint64_t end = s_.uploadBeginPos + bytesToSend;
    bool ok = true;
    uint8_t piece[kBodyPieceSize];
    while (ok && file.pos() < end) {
        std::memset(piece, 0, sizeof(piece));
        const auto got = static_cast<DWORD>(file.read(piece, sizeof(piece)));
        if (got == 0) {
            // The file ended early or cannot be read: stop rather than spin.
            errorText_ = "file read fail, path is:" + s_.uploadPath;
            ok = false;
            break;
        }
        ok = WritePiece(piece, got);
    }
    file.close();
    if (!ok && aborted_.load()) return false;
    return EndRequest() && ok;
}

bool Exchange::SendWithBody(const wchar_t* headers, DWORD total) {
    INTERNET_BUFFERSW& buffers = io_.send;
    buffers = INTERNET_BUFFERSW{};
    buffers.dwStructSize = sizeof(buffers);
    buffers.Next = nullptr;
    buffers.lpcszHeader = headers;
    buffers.dwHeadersLength = headers != nullptr ? static_cast<DWORD>(::lstrlenW(headers)) : 0;
    buffers.dwHeadersTotal = buffers.dwHeadersLength;
    buffers.lpvBuffer = nullptr;
    buffers.dwBufferLength = 0;
    buffers.dwBufferTotal = total;
    buffers.dwOffsetLow = 0;
    buffers.dwOffsetHigh = 0;
    const Outcome sent = Run([&] {
        return ::HttpSendRequestExW(H(handles_.request), &buffers, nullptr, 0, io_.context());
    });
    if (!sent.ok) {
        unanswered_ = sent.error;
        errorText_ = "HttpSendRequestEx fail, last error is " + std::to_string(sent.error) +
                     ProxyUnreachable(sent.error);
        return false;
    }
    return true;
}

bool Exchange::WritePiece(const void* data, DWORD size) {
    // The piece is copied where WinInet may read it until the write ends.
    std::memcpy(io_.piece, data, size);
    if (pieceObserver_) pieceObserver_(size);
    const Outcome wrote = Run(
        [&] { return ::InternetWriteFile(H(handles_.request), io_.piece, size, &io_.written); });
    if (!wrote.ok) {
        unanswered_ = wrote.error;
        errorText_ = "InternetWriteFile fail, last error is " + std::to_string(wrote.error);
        return false;
    }
    return true;
}

bool Exchange::EndRequest() {
    // Whether aborted, timed out or cut off, a failed end step has no
    // response to read: the exchange fails here, with this step's error.
    return ReceiveHead("HttpEndRequest", [&] {
        return ::HttpEndRequestW(H(handles_.request), nullptr, 0, io_.context());
    });
}

template <typename Call>
bool Exchange::ReceiveHead(const char* step, Call&& call) {
    const ULONGLONG start = ::GetTickCount64();
    const Outcome done = Run(std::forward<Call>(call));
    if (!done.ok) {
        unanswered_ = done.error;
        errorText_ = std::string(step) + " fail, last error is " + std::to_string(done.error) +
                     (plainSend_ ? ProxyUnreachable(done.error) : std::string());
        return false;
    }
    // Wine's WinInet completes the step successfully when the server sent
    // no answer at all (it timed out, or closed the connection first); the
    // request then has no status line. That is the step failing: with
    // ERROR_INTERNET_TIMEOUT once the receive time-out has passed (within a
    // tenth of it, for the clock's coarse ticks), else with
    // ERROR_INTERNET_CONNECTION_ABORTED, as Windows reports them.
    DWORD status = 0;
    const Outcome queried = QueryStatus(status);
    if (status != 0) io_.MarkAnswered();
    if (!queried.ok || status != 0) return true;  // the reading step reports a failed query
    // Bytes came (WinInet counted them), but no status line of them.
    if (io_.answered()) {
        errorText_ = HeadCutShort(step);
        return false;
    }
    const bool timedOut = ::GetTickCount64() - start >= s_.timeoutMs - s_.timeoutMs / 10;
    unanswered_ = timedOut ? ERROR_INTERNET_TIMEOUT : ERROR_INTERNET_CONNECTION_ABORTED;
    errorText_ = std::string(step) + " fail, last error is " + std::to_string(unanswered_);
    return false;
}

Exchange::Outcome Exchange::QueryStatus(DWORD& status) {
    return Locked([&] {
        DWORD size = sizeof(status);
        return ::HttpQueryInfoW(H(handles_.request),
                                HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size,
                                nullptr);
    });
}

Exchange::Outcome Exchange::QueryText(DWORD level, std::wstring& text) {
    text.assign(128, L'\0');
    for (;;) {
        DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        const Outcome queried = Locked([&] {
            return ::HttpQueryInfoW(H(handles_.request), level, text.data(), &bytes, nullptr);
        });
        if (queried.ok) {
            text.resize(bytes / sizeof(wchar_t));
            return queried;
        }
        if (queried.error != ERROR_INSUFFICIENT_BUFFER || bytes / sizeof(wchar_t) <= text.size() ||
            bytes > 1024 * 1024)
            return queried;
        text.assign(bytes / sizeof(wchar_t) + 1, L'\0');
    }
}

bool Exchange::HeadWhole() {
    // A reply without a status line: WinInet says so with
    // INTERNET_REQFLAG_NO_HEADERS (Windows does) or makes up the line
    // "HTTP/1.0 200 OK" with no header after it (Windows and Wine both do;
    // Wine does not set the flag).
    DWORD flags = 0;
    const Outcome flagged = Locked([&] {
        DWORD size = sizeof(flags);
        return ::InternetQueryOptionW(H(handles_.request), INTERNET_OPTION_REQUEST_FLAGS, &flags,
                                      &size);
    });
    std::wstring head;
    const Outcome raw = QueryText(HTTP_QUERY_RAW_HEADERS_CRLF, head);
    if (!raw.ok) {
        errorText_ = "HttpQueryInfo(HTTP_QUERY_RAW_HEADERS_CRLF) fail, last error is " +
                     std::to_string(raw.error);
        return false;
    }
    const std::wstring end = L"\r\n\r\n";
    const bool noHeaders = (flagged.ok && (flags & INTERNET_REQFLAG_NO_HEADERS) != 0) ||
                           head == L"HTTP/1.0 200 OK" + end;
    // The head ends with an empty line; a WinInet that hands over the head
    // as it came shows one cut short by its end (Wine rebuilds the text, and
    // drops a header line cut short: what is left then looks whole, and the
    // body's checks meet it).
    const bool ended =
        head.size() >= end.size() && head.compare(head.size() - end.size(), end.size(), end) == 0;
    if (noHeaders || !ended) {
        errorText_ = HeadCutShort(plainSend_ ? "HttpSendRequest" : "HttpEndRequest");
        return false;
    }
    return true;
}

bool Exchange::Framing(BodyFraming& framing, uint64_t& announced) {
    framing = BodyFraming::kClose;
    announced = 0;
    std::wstring text;
    const Outcome encoded = QueryText(HTTP_QUERY_TRANSFER_ENCODING, text);
    if (!encoded.ok && encoded.error != ERROR_HTTP_HEADER_NOT_FOUND) {
        errorText_ = "HttpQueryInfo(HTTP_QUERY_TRANSFER_ENCODING) fail, last error is " +
                     std::to_string(encoded.error);
        return false;
    }
    for (wchar_t& c : text) c = static_cast<wchar_t>(::towlower(c));
    if (encoded.ok && text.find(L"chunked") != std::wstring::npos) {
        framing = BodyFraming::kChunked;
        return true;
    }
    // The length as text: a number query cannot hold 2^32 or more, and its
    // failure would not tell a missing header from any other.
    const Outcome length = QueryText(HTTP_QUERY_CONTENT_LENGTH, text);
    if (!length.ok && length.error == ERROR_HTTP_HEADER_NOT_FOUND) return true;
    if (!length.ok) {
        errorText_ = "HttpQueryInfo(HTTP_QUERY_CONTENT_LENGTH) fail, last error is " +
                     std::to_string(length.error);
        return false;
    }
    if (!ParseContentLength(WideToUtf8(text), &announced)) {
        errorText_ = ContentLengthInvalid();
        return false;
    }
    framing = BodyFraming::kLength;
    return true;
}

bool Exchange::ReadResponse() {
    DWORD status = 0;
    const Outcome queried = QueryStatus(status);
    if (!queried.ok) {
        errorText_ =
            "HttpQueryInfo(HTTP_QUERY_STATUS_CODE|HTTP_QUERY_FLAG_NUMBER) fail, last error is " +
            std::to_string(queried.error);
        return false;
    }
    s_.statusCode = status;
    if (!HeadWhole()) return false;
    if (status != 200 && status != 206) {
        errorText_ = "http nStatus error  " + std::to_string(status);
        // 407 comes from the proxy, whose name tells the host where to look.
        if (status == HTTP_STATUS_PROXY_AUTH_REQ && proxy_.mode != ProxySettings::Mode::kDirect)
            errorText_ += ProxyNamed();
        return false;
    }

    BodyFraming framing;
    uint64_t announced;
    if (!Framing(framing, announced)) return false;
    if (framing == BodyFraming::kLength && announced == 0) {
        errorText_ = "HttpQueryInfo totalLength = 0 ";
        return true;
    }
    // A reply announced over the limit is not read at all.
    if (framing == BodyFraming::kLength && announced > s_.replyLimitBytes) {
        errorText_ = ReplyTooLarge(s_.replyLimitBytes);
        return false;
    }
    // The sink is told the length when 32 bits hold it, else 0.
    const DWORD contentLength = framing == BodyFraming::kLength && announced <= 0xFFFFFFFFull
                                    ? static_cast<DWORD>(announced)
                                    : 0;
    // Whether the reply lets the connection be kept: HTTP/1.1 unless it says
    // "close", HTTP/1.0 only when it says "keep-alive"; never when this
    // request asked for its connection to be closed.
    std::wstring connection, version;
    QueryText(HTTP_QUERY_CONNECTION, connection);
    QueryText(HTTP_QUERY_VERSION, version);
    for (wchar_t& c : connection) c = static_cast<wchar_t>(::towlower(c));
    closeReply_ = !keepAlive_ || connection.find(L"close") != std::wstring::npos ||
                  (version == L"HTTP/1.0" && connection.find(L"keep-alive") == std::wstring::npos);

    wchar_t headerText[128] = {};
    const Outcome textQueried = Locked([&] {
        DWORD headerBytes = 255;
        DWORD index = 0;
        return ::HttpQueryInfoW(H(handles_.request),
                                secure_ ? HTTP_QUERY_RAW_HEADERS_CRLF : HTTP_QUERY_CONTENT_ENCODING,
                                headerText, &headerBytes, &index);
    });
    if (!textQueried.ok) std::memset(headerText, 0, sizeof(headerText));
    headerText[127] = L'\0';

    // An aborted response ends as a failed read: the error text stays.
    if (aborted_.load()) return false;
    if (s_.sink != nullptr &&
        !s_.sink->OnHttpReqReceiveHeader(contentLength, status, headerText, s_.context)) {
        errorText_ = " OnHttpReqReceiveHeader return false";
        return false;
    }

    const DWORD bufferSize = ReadBufferSize(
        framing == BodyFraming::kLength && announced > 0xFFFFFFFFull ? 0xFFFFFFFFu : contentLength);
    io_.readBuffer.reset(new (std::nothrow) uint8_t[bufferSize]());
    if (!io_.readBuffer) {
        errorText_ = " __genNeafSize return false";
        return false;
    }
    uint8_t* const buffer = io_.readBuffer.get();
    closedAtReadsStart_ = io_.connectionsClosed();
    received_ = 0;
    bool ended = false;
    while (!ended) {
        // One read fills the buffer, as a blocking InternetReadFile does,
        // unless the data ends first.
        DWORD filled = 0;
        while (filled < bufferSize) {
            io_.read = INTERNET_BUFFERSA{};
            io_.read.dwStructSize = sizeof(io_.read);
            io_.read.lpvBuffer = buffer + filled;
            io_.read.dwBufferLength = bufferSize - filled;
            const Outcome got = Run([&] {
                return ::InternetReadFileExA(H(handles_.request), &io_.read, IRF_ASYNC,
                                             io_.context());
            });
            if (!got.ok) {
                // An aborted read keeps the error text; any other cut the body.
                if (!aborted_.load())
                    errorText_ = BodyCutShort(framing, received_ + filled, announced, got.error);
                return false;
            }
            if (io_.read.dwBufferLength == 0) {
                ended = true;
                break;
            }
            filled += io_.read.dwBufferLength;
            // Past the limit reading stops; the request handle, closed when
            // the request ends, takes the rest of the reply with it.
            if (received_ + filled > s_.replyLimitBytes) {
                errorText_ = ReplyTooLarge(s_.replyLimitBytes);
                return false;
            }
        }
        if (filled == 0) break;
        received_ += filled;
        if (s_.sink != nullptr && !s_.sink->OnHttpReqReceive(buffer, filled, s_.context)) {
            errorText_ =
                "OnHttpReqReceive return false lasterror =  " + std::to_string(::GetLastError());
            return false;
        }
        const auto* text = reinterpret_cast<const char*>(buffer);
        errorText_.assign(text, ::strnlen(text, filled));
    }
    // The reads ended; the body is whole when it ended as its framing says.
    // A close-delimited body that never began is what a head cut inside a
    // header looks like here (WinInet drops the line cut short and takes the
    // end of the connection for the end of the head): taken as cut.
    if ((framing == BodyFraming::kLength && received_ < announced) ||
        (framing == BodyFraming::kClose && received_ == 0)) {
        errorText_ = BodyCutShort(framing, received_, announced, kErrorConnectionAborted);
        return false;
    }
    chunkedEndToConfirm_ = framing == BodyFraming::kChunked;
    return true;
}

bool Exchange::WarmUp(const wchar_t* url, WarmUpWatch& watch) {
    watch_ = &watch;
    wchar_t hostName[256] = {};
    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = hostName;
    parts.dwHostNameLength = 255;
    parts.dwUrlPathLength = 1;
    if (!::InternetCrackUrlW(url, static_cast<DWORD>(::lstrlenW(url)), 0, &parts)) {
        errorText_ = "the URL does not crack, error " + std::to_string(::GetLastError());
        return false;
    }
    const bool httpsUrl = parts.nScheme == INTERNET_SCHEME_HTTPS;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && !httpsUrl) {
        errorText_ = "not an http or https URL";
        return false;
    }
    // The server, the connection handle and the flags are those of the
    // requests to this URL, so that WinInet hands them this socket.
    secure_ = httpsUrl;
    watch.secure = secure_;
    if (!Connect(hostName, parts.nPort, parts.nPort)) return false;
    const wchar_t* object =
        (parts.lpszUrlPath != nullptr && parts.lpszUrlPath[0] != L'\0') ? parts.lpszUrlPath : L"/";
    const wchar_t* acceptTypes[] = {L"*/*", nullptr};
    DWORD flags = kNoAutoRedirect | INTERNET_FLAG_KEEP_CONNECTION;
    if (secure_) flags |= kSecureRequestFlags;
    flags &= kRequestFlagsMask;
    io_.ResetSent();
    const Outcome opened = Locked([&] {
        const HINTERNET request =
            ::HttpOpenRequestW(H(handles_.connection), L"OPTIONS", object, L"HTTP/1.1", nullptr,
                               acceptTypes, flags, io_.context());
        if (request == nullptr) return false;
        Keep(io_, &handles_.request, request);
        DWORD timeout = s_.timeoutMs;
        for (DWORD option : kTimeoutOptions)
            ::InternetSetOptionW(request, option, &timeout, sizeof(timeout));
        return true;
    });
    if (!opened.ok) {
        errorText_ = "HttpOpenRequest fail, last error is " + std::to_string(opened.error);
        return false;
    }
    if (!ReceiveHead("HttpSendRequest", [&] {
            return ::HttpSendRequestW(H(handles_.request), nullptr, 0, nullptr, 0);
        }))
        return false;
    watch.answered = true;
    DWORD status = 0;
    QueryStatus(status);
    // The answer is read to its end, so that WinInet keeps the socket.
    io_.readBuffer.reset(new (std::nothrow) uint8_t[1024]());
    if (!io_.readBuffer) {
        errorText_ = "no memory for the answer";
        return false;
    }
    for (;;) {
        io_.read = INTERNET_BUFFERSA{};
        io_.read.dwStructSize = sizeof(io_.read);
        io_.read.lpvBuffer = io_.readBuffer.get();
        io_.read.dwBufferLength = 1024;
        const Outcome got = Run([&] {
            return ::InternetReadFileExA(H(handles_.request), &io_.read, IRF_ASYNC, io_.context());
        });
        if (!got.ok) {
            errorText_ = "InternetReadFileEx fail, last error is " + std::to_string(got.error);
            return false;
        }
        if (io_.read.dwBufferLength == 0) break;
    }
    errorText_ = "answered " + std::to_string(status);
    return true;
}

}  // namespace

// WinInet's transport: the kept handles, and what their status callback and
// pending I/O use.
class WinInetHttp final : public HttpTransport {
  public:
    WinInetHttp() {
        abortEvent_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        warmWake_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~WinInetHttp() override;

    bool Request(std::string_view url, std::string_view headers, const uint8_t* body,
                 int32_t bodyLength, std::string_view verb) override;
    void EndRequest() override;
    void Close() override;
    void Abort() override;
    void Configure(const TransportSettings& settings) override;
    bool WarmUp(std::string_view url, const std::atomic<bool>& requestWaiting,
                std::string& outcome) override;
    void WakeWarmUp() noexcept override {
        if (warmWake_ != nullptr) ::SetEvent(warmWake_);
    }

  private:
    // Opens the session unless it is kept; false when it cannot be opened.
    bool OpenSession();
    // After handles of these contexts were closed: waits for WinInet to
    // report them closing, after which no status callback can come for them.
    // False when the wait ended first.
    bool AwaitClosing(bool keptToo);
    // Leaves a context whose handle has not reported closing to that handle,
    // which frees it with its last notification (the module is pinned).
    static void LetGo(ExchangeIo*& io);

    std::mutex handleLock_;  // handles_, against Abort
    WinInetHandles handles_;
    Server server_;                // the one the connection handle was made for
    HANDLE abortEvent_ = nullptr;  // manual-reset; set by Abort, never reset
    // The contexts: the request handle's, made for the first request (and
    // anew after one was left to a closing handle), and the kept handles'.
    ExchangeIo* requestIo_ = nullptr;
    ExchangeIo* keptIo_ = nullptr;
    // The warm-up's request handle's context, and what wakes its waits
    // (auto-reset).
    ExchangeIo* warmIo_ = nullptr;
    HANDLE warmWake_ = nullptr;
    bool keepAlive_ = true;
    ProxySettings proxy_;
    bool pooled_ = false;               // a request ended that may have left its socket in the pool
    ULONGLONG abortedClosingEnds_ = 0;  // the end of the closings' wait once aborted
};

bool WinInetHttp::AwaitClosing(bool keptToo) {
    ExchangeIo** ios[] = {&requestIo_, &keptIo_, &warmIo_};
    HANDLE closed[3];
    DWORD count = 0;
    for (ExchangeIo** io : ios)
        if (*io != nullptr && (keptToo || io == &requestIo_)) closed[count++] = (*io)->closed();
    // Once aborted, the closings that follow (the request's, then the kept
    // handles' as the transport closes) share one wait: Windows reports
    // them at once, and a WinInet that runs the I/O on reports the kept
    // handles no sooner than the request's, so a second wait of its own
    // would only hold release() up.
    DWORD waitMs = kClosingWaitMs;
    if (aborted_.load()) {
        const ULONGLONG now = ::GetTickCount64();
        if (abortedClosingEnds_ == 0) abortedClosingEnds_ = now + kClosingWaitMs;
        waitMs = abortedClosingEnds_ > now ? static_cast<DWORD>(abortedClosingEnds_ - now) : 0;
    }
    if (count == 0 || ::WaitForMultipleObjects(count, closed, TRUE, waitMs) < count) return true;
    // WinInet goes on with the I/O of a closed handle (Wine's does, to its
    // time-out) and reports the handle closing only then. A context still
    // waited for is left to its handles, which free it with their last
    // notification; the module is pinned since the session opened, so the
    // notifications still to come find the status callback's code however
    // soon the host unloads the library.
    for (ExchangeIo** io : ios) {
        if (*io == nullptr || (!keptToo && io != &requestIo_)) continue;
        if (::WaitForSingleObject((*io)->closed(), 0) == WAIT_OBJECT_0) continue;
        LetGo(*io);
    }
    return false;
}

void WinInetHttp::LetGo(ExchangeIo*& io) {
    PinModule();  // pinned since the first session already
    io->Release();
    io = nullptr;
}

WinInetHttp::~WinInetHttp() {
    Close();
    for (ExchangeIo* io : {requestIo_, keptIo_, warmIo_})
        if (io != nullptr) io->Release();
    if (abortEvent_ != nullptr) ::CloseHandle(abortEvent_);
    if (warmWake_ != nullptr) ::CloseHandle(warmWake_);
}

void WinInetHttp::EndRequest() {
    if (!keepAlive_) {
        Close();
        return;
    }
    {
        std::lock_guard<std::mutex> hold(handleLock_);
        CloseHandleIn(handles_.request);
    }
    // The next request uses the context's buffers again.
    AwaitClosing(false);
}

void WinInetHttp::Close() {
    {
        std::lock_guard<std::mutex> hold(handleLock_);
        for (void** handle : {&handles_.request, &handles_.connection, &handles_.session})
            CloseHandleIn(*handle);
    }
    AwaitClosing(true);
    if (pooled_) {
        // The kept socket outlives the handles in WinInet's pool, which is
        // the process's. Telling WinInet that its settings changed makes it
        // drop the pool's idle connections (Wine's does so at once), so that
        // a released client leaves no connection open; the process's other
        // idle ones are made again when next needed.
        ::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
        pooled_ = false;
    }
}

void WinInetHttp::Abort() {
    std::lock_guard<std::mutex> hold(handleLock_);
    aborted_.store(true);
    // No call is being made on these handles (every call holds this lock);
    // closing them cancels the I/O a call left pending. The exchange stops
    // waiting at once and waits for the closing notifications instead.
    for (void** handle : {&handles_.request, &handles_.connection, &handles_.session})
        CloseHandleIn(*handle);
    if (abortEvent_ != nullptr) ::SetEvent(abortEvent_);
}

void WinInetHttp::Configure(const TransportSettings& settings) {
    // The CA file is for libcurl; WinInet trusts the Windows store. A kept
    // session has the time-outs it was opened with: other time-outs, or
    // another choice about keeping, start from a fresh one.
    // The proxy is the session's too.
    if (settings.timeoutMs != state_.timeoutMs || settings.keepAlive != keepAlive_ ||
        !(settings.proxy == proxy_))
        Close();
    state_.timeoutMs = settings.timeoutMs;
    state_.requestTimeoutMs = settings.requestTimeoutMs;
    state_.replyLimitBytes = settings.replyLimitBytes;
    keepAlive_ = settings.keepAlive;
    proxy_ = settings.proxy;
}

bool WinInetHttp::OpenSession() {
    {
        // Only this thread opens one; Abort may close it meanwhile.
        std::lock_guard<std::mutex> hold(handleLock_);
        if (handles_.session != nullptr || aborted_.load()) return true;
    }
    // The session gets its status callback before anyone else can see it;
    // the handles made from it inherit the callback.
    // Direct; the user's Internet Options (a fixed proxy, or automatic
    // configuration); or the one proxy of the settings for every request,
    // loopback addresses too ("<-loopback>": Windows goes direct to them
    // unless told otherwise). Never a dialog: every request carries
    // INTERNET_FLAG_NO_UI, and nothing here calls InternetErrorDlg.
    DWORD access = INTERNET_OPEN_TYPE_DIRECT;
    std::wstring proxy, bypass;
    if (proxy_.mode == ProxySettings::Mode::kSystem) {
        access = INTERNET_OPEN_TYPE_PRECONFIG;
    } else if (proxy_.mode == ProxySettings::Mode::kUrl) {
        access = INTERNET_OPEN_TYPE_PROXY;
        proxy = Utf8ToWide(proxy_.host + ":" + std::to_string(proxy_.port));
        bypass = L"<-loopback>";
    }
    HINTERNET session = nullptr;
    if (abortEvent_ != nullptr)
        session = ::InternetOpenW(L"", access, proxy.empty() ? nullptr : proxy.c_str(),
                                  bypass.empty() ? nullptr : bypass.c_str(), INTERNET_FLAG_ASYNC);
    if (session != nullptr && ::InternetSetStatusCallbackW(session, &ExchangeIo::OnStatus) ==
                                  INTERNET_INVALID_STATUS_CALLBACK) {
        ::InternetCloseHandle(session);
        session = nullptr;
    }
    if (session == nullptr) return false;
    PinModule();
    std::lock_guard<std::mutex> hold(handleLock_);
    if (aborted_.load()) {
        // Aborted meanwhile: the session goes (it has no context, so no
        // notification), and every call of the exchange fails with 12017.
        ::InternetCloseHandle(session);
        return true;
    }
    handles_.session = session;
    DWORD timeout = state_.timeoutMs;
    for (DWORD option : kTimeoutOptions)
        ::InternetSetOptionW(session, option, &timeout, sizeof(timeout));
    return true;
}

bool WinInetHttp::Request(std::string_view url, std::string_view headers, const uint8_t* body,
                          int32_t bodyLength, std::string_view verb) {
    TransportState& s = state_;
    // A request handle left open by a caller that did not end the request
    // is not leaked.
    {
        std::lock_guard<std::mutex> hold(handleLock_);
        CloseHandleIn(handles_.request);
    }
    AwaitClosing(false);

    if (requestIo_ == nullptr) requestIo_ = ExchangeIo::Create();
    if (keptIo_ == nullptr) keptIo_ = ExchangeIo::Create();
    if (requestIo_ == nullptr || keptIo_ == nullptr || failSessionForTesting_ || !OpenSession()) {
        errorText_ = "InitRequest error";
        if (s.sink != nullptr) s.sink->OnHttpReqCompleted(false, WideUrl(url), s.context);
        return false;
    }
    s.requestFlags &= kRequestFlagsMask;
    const ULONGLONG deadline = ::GetTickCount64() + s.requestTimeoutMs;

    // Wide text for WinInet from here on; a request on a fresh connection
    // says that it will not be kept.
    const wchar_t* wideUrl = WideUrl(url);
    std::wstring wideHeaders = Utf8ToWide(headers);
    if (!keepAlive_) wideHeaders += L"Connection: close\r\n";
    // A clear-text request through the proxy of the settings carries its
    // credentials ahead (Basic): WinInet would answer a 407 only to a
    // request without a body. Never into a tunnel, which the gateway reads.
    const bool secureUrl =
        s.secure ||
        (url.size() >= 6 && (url.substr(0, 6) == "https:" || url.substr(0, 6) == "HTTPS:"));
    if (proxy_.mode == ProxySettings::Mode::kUrl && !proxy_.user.empty() && !secureUrl)
        wideHeaders += Utf8ToWide("Proxy-Authorization: Basic " +
                                  Base64(proxy_.user + ":" + proxy_.password) + "\r\n");
    const std::wstring wideVerb = Utf8ToWide(verb);

    bool result = false;
    for (int attempt = 1;; ++attempt) {
        // The header block stays where WinInet may read it until the send ends.
        std::wstring& block = requestIo_->headers;
        block = wideHeaders;
        requestIo_->ResetConnected();
        Exchange exchange(s, errorText_, pieceObserver_, handleLock_, handles_, aborted_,
                          abortEvent_, *requestIo_, *keptIo_, server_, keepAlive_, proxy_,
                          deadline);
        if (exchange.OpenAndSend(wideUrl, block.empty() ? nullptr : block.c_str(), body, bodyLength,
                                 verb.empty() ? nullptr : wideVerb.c_str())) {
            result = exchange.ReadResponse();
            if (result && exchange.chunkedEndToConfirm()) {
                // See Exchange::chunkedEndToConfirm. A handle whose closing
                // is not reported in time leaves the end unconfirmed.
                {
                    std::lock_guard<std::mutex> hold(handleLock_);
                    CloseHandleIn(handles_.request);
                }
                result = AwaitClosing(false) &&
                         exchange.ChunkedBodyWhole(requestIo_->connectionsClosed());
                if (!result) exchange.ChunkedBodyCut();
            }
            break;
        }
        // A kept socket that the server closed just as the request reached
        // it (its idle time-out, say) ends the request unanswered. As
        // libcurl does, the request goes out once more, on a connection
        // WinInet makes for it; never when WinInet had connected for it
        // already (Windows' WinInet may have retried on its own by then),
        // and never once a byte of an answer came (a status, or bytes that
        // WinInet reported receiving), even when a write failed before it.
        if (attempt > 1 || !keepAlive_ || aborted_.load() || requestIo_->connected() ||
            requestIo_->answered() || !exchange.DiedUnanswered())
            break;
        {
            std::lock_guard<std::mutex> hold(handleLock_);
            CloseHandleIn(handles_.request);
        }
        AwaitClosing(false);
        if (requestIo_ == nullptr) requestIo_ = ExchangeIo::Create();
        if (requestIo_ == nullptr) break;  // the failure's text stays
    }
    pooled_ = pooled_ || (keepAlive_ && result);
    if (s.sink != nullptr) s.sink->OnHttpReqCompleted(result, wideUrl, s.context);
    return result;
}

bool WinInetHttp::WarmUp(std::string_view url, const std::atomic<bool>& requestWaiting,
                         std::string& outcome) {
    if (!keepAlive_) {
        outcome = "not done: every request has a connection of its own";
        return false;
    }
    // Through a proxy the connection to open is the proxy's, whose rules
    // (credentials, what it lets through, how long it keeps a connection)
    // are not the gateway's: the first request opens it.
    if (proxy_.mode != ProxySettings::Mode::kDirect) {
        outcome = "not done: requests go through a proxy";
        return false;
    }
    // A context whose handle an earlier warm-up left closing is not used
    // again: WinInet may still fill its buffers.
    if (warmIo_ != nullptr && ::WaitForSingleObject(warmIo_->closed(), 0) != WAIT_OBJECT_0)
        LetGo(warmIo_);
    if (requestIo_ == nullptr) requestIo_ = ExchangeIo::Create();
    if (keptIo_ == nullptr) keptIo_ = ExchangeIo::Create();
    if (warmIo_ == nullptr) warmIo_ = ExchangeIo::Create();
    if (requestIo_ == nullptr || keptIo_ == nullptr || warmIo_ == nullptr || warmWake_ == nullptr ||
        !OpenSession()) {
        outcome = "not done: no session";
        return false;
    }
    WarmUpWatch watch;
    watch.wake = warmWake_;
    watch.requestWaiting = &requestWaiting;
    watch.started = ::GetTickCount64();
    // Its own error text: the requests' stays as it is.
    std::string text;
    Exchange exchange(state_, text, pieceObserver_, handleLock_, handles_, aborted_, abortEvent_,
                      *warmIo_, *keptIo_, server_, keepAlive_, proxy_,
                      ::GetTickCount64() + state_.requestTimeoutMs);
    const bool answered = exchange.WarmUp(WideUrl(url), watch);
    {
        std::lock_guard<std::mutex> hold(handleLock_);
        CloseHandleIn(handles_.request);
    }
    // Closing a handle whose request was ended cancels its I/O, and WinInet
    // reports it closing soon after; Wine's WinInet runs the I/O on to its
    // own time-out first. Neither the request that waits nor an abort waits
    // for it here: the context's closing is awaited when the transport
    // closes (AwaitClosing).
    if (!watch.gaveWay && !aborted_.load())
        ::WaitForSingleObject(warmIo_->closed(), kClosingWaitMs);
    // Even a warm-up that was ended may leave its socket in WinInet's pool
    // once its I/O is through.
    pooled_ = true;
    if (answered) {
        outcome = text;
    } else if (aborted_.load()) {
        outcome = "ended: the transport was aborted";
    } else if (watch.gaveWay) {
        outcome = "ended: a request came first";
    } else {
        outcome = "no answer: " + text;
    }
    return answered;
}

std::unique_ptr<HttpTransport> MakeHttpTransport() {
    return std::make_unique<WinInetHttp>();
}

// WinInet sets itself up with each session.
const std::string& InitHttpLibrary() {
    static const std::string none;
    return none;
}

void InitHttpLibraryBeforeThreads() {}

std::string HttpLibraryNote() {
    return std::string();
}

}  // namespace tools::network
