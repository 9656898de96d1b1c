// The WinInet backend of the HTTP transport (http_backend.h), in WinInet's
// asynchronous mode, so that Abort ends an exchange at any step: a call that
// has to wait for the network returns ERROR_IO_PENDING and completes on the
// status callback (wininet_io_win.h); the exchange waits for that, for
// Abort, or for its limit (the deadline, a warm-up that gives way).
//
// The session and the connection handle (one server: scheme, host, port)
// are kept from one request to the next; each request has a request handle
// of its own. The sockets are WinInet's: it keeps a connection after an
// answer that allows it for the next request to that server, and connects
// afresh when the server has closed it. Without keepAlive the handles are
// closed after every request, which says "Connection: close", since WinInet
// pools its sockets across sessions.
//
// Every WinInet call on a handle is made under the handle lock, and Abort
// closes the handles under the same lock: Abort never waits for the network,
// no handle is closed while a call is made on it, and no call is made on a
// closed (maybe reused) handle value; once aborted, each call fails with
// 12017 instead. Closing a handle cancels the I/O that a call left pending,
// as WinInet documents for a call that returned ERROR_IO_PENDING; the
// backend waits for WinInet to report the handles closing before their
// context's buffers are used again (the request's) or let go (all).
#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "network/http_backend.h"
#include "network/http_transport.h"
#include "network/wide_text.h"
#include "network/wininet_io_win.h"

namespace tools::network {

namespace {

// The flags of a request over TLS: INTERNET_FLAG_SECURE asks for TLS with
// the server certificate checked against the Windows trust store; no flag of
// this set ignores a certificate error.
constexpr DWORD kTlsFlags = INTERNET_FLAG_SECURE | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_AUTH;
// How long closing waits for WinInet's closing notifications: Windows sends
// them once closing has cancelled the pending I/O; a WinInet that runs it on
// to its own time-out (Wine's does) only then (see AwaitClosing).
constexpr DWORD kClosingWaitMs = 500;

// The time-out options, in the order they are set on the session.
constexpr DWORD kTimeoutOptions[] = {INTERNET_OPTION_CONNECT_TIMEOUT,
                                     INTERNET_OPTION_DATA_RECEIVE_TIMEOUT,
                                     INTERNET_OPTION_DATA_SEND_TIMEOUT,
                                     63,
                                     128,
                                     INTERNET_OPTION_RECEIVE_TIMEOUT,
                                     INTERNET_OPTION_SEND_TIMEOUT};

// The server a connection handle was made for.
struct Server {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;

    bool operator==(const Server& other) const = default;
};

}  // namespace

// WinInet's backend: the kept handles, and what their status callback and
// pending I/O use.
class WinInetBackend final : public HttpBackend {
  public:
    explicit WinInetBackend(const std::atomic<bool>& aborted) : aborted_(aborted) {
        abortEvent_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        wakeEvent_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~WinInetBackend() override;

    bool Open(uint32_t timeoutMs) override;
    void Configure(const TransportSettings& settings) override;
    void Exchange(const ExchangePlan& plan, ExchangeEvents& events) override;
    void EndRequest() override;
    void Close() override;
    void Abort() override;
    void Wake() noexcept override {
        if (wakeEvent_ != nullptr) ::SetEvent(wakeEvent_);
    }
    unsigned long LastError() const override { return ::GetLastError(); }

  private:
    class Attempt;

    // After handles of these contexts were closed: waits for WinInet to
    // report them closing, after which no status callback can come for them.
    // False when the wait ended first.
    bool AwaitClosing(bool keptToo);
    // Leaves a context whose handle has not reported closing to that handle,
    // which frees it with its last notification (the module is pinned).
    static void LetGo(ExchangeIo*& io);
    // Closes the request handle (and waits for its closing).
    void CloseRequestHandle() {
        std::lock_guard<std::mutex> hold(handleLock_);
        CloseHandleIn(handles_.request);
    }
    void CloseRequest() {
        CloseRequestHandle();
        AwaitClosing(false);
    }

    const std::atomic<bool>& aborted_;
    std::mutex handleLock_;  // handles_, against Abort
    WinInetHandles handles_;
    Server server_;                // the one the connection handle was made for
    HANDLE abortEvent_ = nullptr;  // manual-reset; set by Abort, never reset
    HANDLE wakeEvent_ = nullptr;   // auto-reset; set by Wake
    // The contexts: the request handle's, made for the first request (and
    // anew after one was left to a closing handle), the kept handles', and
    // the warm-up's request handle's.
    ExchangeIo* requestIo_ = nullptr;
    ExchangeIo* keptIo_ = nullptr;
    ExchangeIo* warmIo_ = nullptr;
    uint32_t timeoutMs_ = 300000;  // of the kept session
    bool keepAlive_ = true;
    ProxySettings proxy_;
    bool pooled_ = false;               // a request ended that may have left its socket in the pool
    ULONGLONG abortedClosingEnds_ = 0;  // the end of the closings' wait once aborted
};

// One try of an exchange on a request handle of its own: the connection
// handle, the request handle, the send with its body, and the answer.
class WinInetBackend::Attempt {
  public:
    Attempt(WinInetBackend& backend, const ExchangePlan& plan, ExchangeEvents& events,
            ExchangeIo& io, const wchar_t* headers)
        : b_(backend), plan_(plan), events_(events), io_(io), headers_(headers) {}

    // Up to the answer's head. False when it failed: Report says how.
    bool Send();
    // The answer, reported as it comes.
    void Receive();
    // How Send failed.
    void Report() {
        if (headCut_)
            events_.Head(0, std::string_view(), false);
        else
            events_.Failed(failure_);
    }
    // The request went out (or was going out) and the connection ended
    // before a byte of the answer came: closed or reset by the server.
    bool DiedUnanswered() const {
        return unanswered_ == ERROR_INTERNET_CONNECTION_ABORTED ||
               unanswered_ == ERROR_INTERNET_CONNECTION_RESET;
    }
    // It ended for a request that waits (a warm-up's).
    bool gaveWay() const { return gaveWay_; }

  private:
    struct Outcome {
        bool ok;
        DWORD error;  // the call's GetLastError, or the completion's error
    };

    // One WinInet call under the handle lock; once aborted, it fails with
    // 12017 instead, as a call on a closed handle does.
    template <typename Call>
    Outcome Locked(Call&& call);
    // Locked, then, for a call that returned ERROR_IO_PENDING, waits for its
    // completion, for Abort (which closes the handles and so cancels it) or
    // for the exchange's limit.
    template <typename Call>
    Outcome Run(Call&& call);
    // The limit stops the exchange: its time is up (its request handle is
    // closed as Abort closes it, and every later call fails with
    // ERROR_INTERNET_TIMEOUT), or a warm-up gives way.
    Outcome Stop(WaitLimit::Stop why);
    Outcome QueryStatus(DWORD& status);
    // A value of the answer as text, of up to a megabyte.
    Outcome QueryText(DWORD level, std::wstring& text);
    bool Fail(TransportStep step, DWORD error) {
        failure_ = TransportFailure{step, error};
        return false;
    }
    bool Connect();
    // Runs the step that sends the request and receives the answer's head
    // (HttpSendRequestW, or HttpEndRequestW after a body), and fails it when
    // it fails or when no answer came.
    template <typename Call>
    bool ReceiveHead(Call&& call);

    WinInetBackend& b_;
    const ExchangePlan& plan_;
    ExchangeEvents& events_;
    ExchangeIo& io_;
    const wchar_t* headers_;  // the wide header block, in io_ already; null: none
    bool expired_ = false;    // under the handle lock
    bool gaveWay_ = false;
    bool headCut_ = false;  // bytes of an answer came, but no status line
    TransportFailure failure_;
    DWORD unanswered_ = 0;  // the error of the failed send, write or end step
};

template <typename Call>
WinInetBackend::Attempt::Outcome WinInetBackend::Attempt::Locked(Call&& call) {
    std::lock_guard<std::mutex> hold(b_.handleLock_);
    if (b_.aborted_.load()) return {false, ERROR_INTERNET_OPERATION_CANCELLED};
    if (expired_) return {false, ERROR_INTERNET_TIMEOUT};
    io_.BeginCall();
    if (call()) return {true, ERROR_SUCCESS};
    return {false, ::GetLastError()};
}

template <typename Call>
WinInetBackend::Attempt::Outcome WinInetBackend::Attempt::Run(Call&& call) {
    // Asked before each call too: a reply whose reads all complete at once
    // (a fast endless one) never waits.
    WaitLimit limit = events_.Limit();
    if (limit.stop != WaitLimit::Stop::kNo) return Stop(limit.stop);
    const Outcome outcome = Locked(std::forward<Call>(call));
    if (outcome.ok || outcome.error != ERROR_IO_PENDING) return outcome;
    const HANDLE events[] = {io_.completed(), b_.abortEvent_, b_.wakeEvent_};
    for (;;) {
        limit = events_.Limit();
        if (limit.stop != WaitLimit::Stop::kNo) return Stop(limit.stop);
        const DWORD waitMs =
            limit.wait.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(limit.wait.count());
        switch (::WaitForMultipleObjects(3, events, FALSE, waitMs)) {
            case WAIT_OBJECT_0:
                return {io_.succeeded(), io_.succeeded() ? ERROR_SUCCESS : io_.error()};
            case WAIT_OBJECT_0 + 1:
                return {false, ERROR_INTERNET_OPERATION_CANCELLED};
            case WAIT_OBJECT_0 + 2:
            case WAIT_TIMEOUT:
                continue;  // the limit is asked again above
            default:
                return {false, ::GetLastError()};
        }
    }
}

WinInetBackend::Attempt::Outcome WinInetBackend::Attempt::Stop(WaitLimit::Stop why) {
    if (why == WaitLimit::Stop::kAbort) return {false, ERROR_INTERNET_OPERATION_CANCELLED};
    // A warm-up that gives way ends cancelled; its request handle is closed
    // as it ends.
    gaveWay_ = why == WaitLimit::Stop::kGiveWay;
    if (gaveWay_) return {false, ERROR_INTERNET_OPERATION_CANCELLED};
    std::lock_guard<std::mutex> hold(b_.handleLock_);
    expired_ = true;
    // Closing the request handle cancels the call it left pending; the
    // kept session and connection stay for the next request.
    CloseHandleIn(b_.handles_.request);
    return {false, ERROR_INTERNET_TIMEOUT};
}

bool WinInetBackend::Attempt::Connect() {
    Server wanted{plan_.secure, Utf8ToWide(plan_.target->host), plan_.port};
    // For HTTP, InternetConnectW only records the server: it returns at once.
    // A handle made for another server goes; WinInet reports it closing
    // later, with the kept context still alive for it.
    WinInetHandles& h = b_.handles_;
    const Outcome connected = Locked([&] {
        if (h.connection != nullptr && b_.server_ == wanted) return true;
        CloseHandleIn(h.connection);
        const HINTERNET connection =
            ::InternetConnectW(H(h.session), wanted.host.c_str(), wanted.port, nullptr, nullptr,
                               INTERNET_SERVICE_HTTP, 0, b_.keptIo_->context());
        if (connection == nullptr) return false;
        b_.keptIo_->Opened();
        h.connection = connection;
        return true;
    });
    if (!connected.ok) return Fail(TransportStep::kConnect, connected.error);
    b_.server_ = std::move(wanted);
    return true;
}

bool WinInetBackend::Attempt::Send() {
    if (!Connect()) return false;
    // No request follows a redirect: WinInet hands the 3xx answer over, and
    // its status fails the request. KEEP_CONNECTION follows the setting.
    DWORD flags = INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_NO_UI;
    if (plan_.secure) flags |= kTlsFlags;
    // The proxy's credentials: for clear text they go ahead of the request
    // (in the header block); a tunnel is WinInet's to open, and it answers
    // the proxy's 407 with them, which INTERNET_FLAG_NO_AUTH would forbid.
    // The gateway asks for none.
    const ProxySettings& proxy = b_.proxy_;
    const bool proxyCredentials = proxy.mode == ProxySettings::Mode::kUrl && !proxy.user.empty();
    if (proxyCredentials && plan_.secure) flags &= ~static_cast<DWORD>(INTERNET_FLAG_NO_AUTH);
    if (b_.keepAlive_ || plan_.warmUp) flags |= INTERNET_FLAG_KEEP_CONNECTION;
    const std::wstring method = Utf8ToWide(plan_.method);
    const std::wstring object = Utf8ToWide(plan_.target->path);
    const wchar_t* acceptTypes[] = {L"*/*", nullptr};
    io_.ResetSent();
    const Outcome opened = Locked([&] {
        const HINTERNET request = ::HttpOpenRequestW(
            H(b_.handles_.connection), method.c_str(), object.c_str(),
            plan_.http10 ? L"HTTP/1.0" : L"HTTP/1.1", nullptr, acceptTypes, flags, io_.context());
        if (request == nullptr) return false;
        io_.Opened();
        b_.handles_.request = request;
        if (proxyCredentials) {
            const std::wstring user = Utf8ToWide(proxy.user);
            const std::wstring password = Utf8ToWide(proxy.password);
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
        DWORD timeout = plan_.timeoutMs;
        for (DWORD option : kTimeoutOptions)
            ::InternetSetOptionW(request, option, &timeout, sizeof(timeout));
        return true;
    });
    if (!opened.ok) return Fail(TransportStep::kOpen, opened.error);

    const DWORD headersLength = headers_ != nullptr ? static_cast<DWORD>(::lstrlenW(headers_)) : 0;
    RequestBody* body = plan_.body;
    if (body == nullptr) {
        // The plain send is complete in itself: HttpEndRequestW belongs to
        // HttpSendRequestExW only.
        return ReceiveHead([&] {
            return ::HttpSendRequestW(H(b_.handles_.request), headers_, headersLength, nullptr, 0);
        });
    }
    INTERNET_BUFFERSW& buffers = io_.send;
    buffers = INTERNET_BUFFERSW{};
    buffers.dwStructSize = sizeof(buffers);
    buffers.lpcszHeader = headers_;
    buffers.dwHeadersLength = headersLength;
    buffers.dwHeadersTotal = headersLength;
    buffers.dwBufferTotal = static_cast<DWORD>(body->total());
    const Outcome sent = Run([&] {
        return ::HttpSendRequestExW(H(b_.handles_.request), &buffers, nullptr, 0, io_.context());
    });
    if (!sent.ok) {
        unanswered_ = sent.error;
        return Fail(TransportStep::kSend, sent.error);
    }
    bool ok = true;
    while (ok) {
        // The piece is copied where WinInet may read it until the write ends.
        const auto size = static_cast<DWORD>(body->Next(io_.piece, sizeof(io_.piece)));
        if (size == 0) break;
        const Outcome wrote = Run([&] {
            return ::InternetWriteFile(H(b_.handles_.request), io_.piece, size, &io_.written);
        });
        if (!wrote.ok) {
            unanswered_ = wrote.error;
            ok = Fail(TransportStep::kWrite, wrote.error);
        }
    }
    // An aborted write keeps its own text; nothing more is asked of WinInet.
    if (!ok && b_.aborted_.load()) return false;
    if (body->failed()) ok = Fail(TransportStep::kFileRead, 0);
    // Whether aborted, timed out or cut off, a failed end step has no
    // response to read: the exchange fails here, with this step's error.
    return ReceiveHead([&] {
               return ::HttpEndRequestW(H(b_.handles_.request), nullptr, 0, io_.context());
           }) &&
           ok;
}

template <typename Call>
bool WinInetBackend::Attempt::ReceiveHead(Call&& call) {
    const ULONGLONG start = ::GetTickCount64();
    const Outcome done = Run(std::forward<Call>(call));
    if (!done.ok) {
        unanswered_ = done.error;
        // The request went out unless WinInet never said it sent it.
        return Fail(io_.sentAt() != 0 || plan_.body != nullptr ? TransportStep::kAnswer
                                                               : TransportStep::kSend,
                    done.error);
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
    if (!queried.ok || status != 0) return true;  // Receive reports a failed query
    // Bytes came (WinInet counted them), but no status line of them.
    if (io_.answered()) {
        headCut_ = true;
        return false;
    }
    const bool timedOut = ::GetTickCount64() - start >= plan_.timeoutMs - plan_.timeoutMs / 10;
    unanswered_ = timedOut ? ERROR_INTERNET_TIMEOUT : ERROR_INTERNET_CONNECTION_ABORTED;
    return Fail(TransportStep::kAnswer, unanswered_);
}

WinInetBackend::Attempt::Outcome WinInetBackend::Attempt::QueryStatus(DWORD& status) {
    return Locked([&] {
        DWORD size = sizeof(status);
        return ::HttpQueryInfoW(H(b_.handles_.request),
                                HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size,
                                nullptr);
    });
}

WinInetBackend::Attempt::Outcome WinInetBackend::Attempt::QueryText(DWORD level,
                                                                    std::wstring& text) {
    text.assign(128, L'\0');
    for (;;) {
        DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        const Outcome queried = Locked([&] {
            return ::HttpQueryInfoW(H(b_.handles_.request), level, text.data(), &bytes, nullptr);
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

void WinInetBackend::Attempt::Receive() {
    DWORD status = 0;
    const Outcome queried = QueryStatus(status);
    if (!queried.ok) return events_.Failed({TransportStep::kStatusQuery, queried.error});
    // A reply without a status line: WinInet says so with
    // INTERNET_REQFLAG_NO_HEADERS (Windows does) or makes up the line
    // "HTTP/1.0 200 OK" with no header after it (Windows and Wine both do;
    // Wine does not set the flag).
    DWORD flags = 0;
    const Outcome flagged = Locked([&] {
        DWORD size = sizeof(flags);
        return ::InternetQueryOptionW(H(b_.handles_.request), INTERNET_OPTION_REQUEST_FLAGS, &flags,
                                      &size);
    });
    std::wstring head;
    const Outcome raw = QueryText(HTTP_QUERY_RAW_HEADERS_CRLF, head);
    if (!raw.ok) return events_.Failed({TransportStep::kHeadQuery, raw.error});
    const std::wstring end = L"\r\n\r\n";
    const bool noHeaders = (flagged.ok && (flags & INTERNET_REQFLAG_NO_HEADERS) != 0) ||
                           head == L"HTTP/1.0 200 OK" + end;
    // The head ends with an empty line; a WinInet that hands over the head
    // as it came shows one cut short by its end (Wine rebuilds the text, and
    // drops a header line cut short: what is left then looks whole, and the
    // body's checks meet it).
    const bool ended =
        head.size() >= end.size() && head.compare(head.size() - end.size(), end.size(), end) == 0;
    if (!events_.Head(status, WideToUtf8(head), ended && !noHeaders)) return;

    const size_t size = events_.ReadSize();
    io_.readBuffer.reset(new (std::nothrow) uint8_t[size]());
    if (!io_.readBuffer) return events_.Failed({TransportStep::kNoBuffer});
    const long closedAtReadsStart = io_.connectionsClosed();
    for (;;) {
        io_.read = INTERNET_BUFFERSA{};
        io_.read.dwStructSize = sizeof(io_.read);
        io_.read.lpvBuffer = io_.readBuffer.get();
        io_.read.dwBufferLength = static_cast<DWORD>(size);
        const Outcome got = Run([&] {
            return ::InternetReadFileExA(H(b_.handles_.request), &io_.read, IRF_ASYNC,
                                         io_.context());
        });
        if (!got.ok) return events_.Failed({TransportStep::kBodyCut, got.error});
        if (io_.read.dwBufferLength == 0) break;
        if (!events_.Body(io_.readBuffer.get(), io_.read.dwBufferLength)) return;
    }
    // WinInet hides the chunks, and ends its reads alike at the last chunk
    // and where the connection ended. The connection tells them apart when
    // the reply lets it be kept: once the last chunk came, WinInet keeps it
    // for the next request; a connection that ended under the body is
    // closed, during the reads or, at the latest, with the request handle.
    // So the request handle is closed and waited for, and the body was
    // whole unless a connection of the request was closed. A handle whose
    // closing is not reported in time leaves the end unconfirmed. (A reply
    // that announces its connection's close gives nothing to tell by: the
    // end of WinInet's reads is taken; Windows may fail the read of a cut
    // one, Wine does not.)
    if (!events_.BodyEnded()) return;
    b_.CloseRequestHandle();
    if (!b_.AwaitClosing(false) || io_.connectionsClosed() != closedAtReadsStart)
        events_.ConnectionClosed();
}

bool WinInetBackend::AwaitClosing(bool keptToo) {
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

void WinInetBackend::LetGo(ExchangeIo*& io) {
    PinModule();  // pinned since the first session already
    io->Release();
    io = nullptr;
}

WinInetBackend::~WinInetBackend() {
    Close();
    for (ExchangeIo* io : {requestIo_, keptIo_, warmIo_})
        if (io != nullptr) io->Release();
    if (abortEvent_ != nullptr) ::CloseHandle(abortEvent_);
    if (wakeEvent_ != nullptr) ::CloseHandle(wakeEvent_);
}

void WinInetBackend::EndRequest() {
    if (!keepAlive_) return Close();
    // The next request uses the context's buffers again.
    CloseRequest();
}

void WinInetBackend::Close() {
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

void WinInetBackend::Abort() {
    std::lock_guard<std::mutex> hold(handleLock_);
    // No call is being made on these handles (every call holds this lock);
    // closing them cancels the I/O a call left pending. The exchange stops
    // waiting at once and waits for the closing notifications instead.
    for (void** handle : {&handles_.request, &handles_.connection, &handles_.session})
        CloseHandleIn(*handle);
    if (abortEvent_ != nullptr) ::SetEvent(abortEvent_);
}

void WinInetBackend::Configure(const TransportSettings& settings) {
    // The CA file is for libcurl; WinInet trusts the Windows store. A kept
    // session has the time-outs it was opened with: other time-outs, or
    // another choice about keeping, start from a fresh one. The proxy is
    // the session's too.
    if (settings.timeoutMs != timeoutMs_ || settings.keepAlive != keepAlive_ ||
        !(settings.proxy == proxy_))
        Close();
    timeoutMs_ = settings.timeoutMs;
    keepAlive_ = settings.keepAlive;
    proxy_ = settings.proxy;
}

bool WinInetBackend::Open(uint32_t timeoutMs) {
    // A request handle left open by a caller that did not end the request
    // is not leaked.
    CloseRequest();
    if (requestIo_ == nullptr) requestIo_ = ExchangeIo::Create();
    if (keptIo_ == nullptr) keptIo_ = ExchangeIo::Create();
    if (requestIo_ == nullptr || keptIo_ == nullptr || abortEvent_ == nullptr ||
        wakeEvent_ == nullptr)
        return false;
    {
        // Only this thread opens one; Abort may close it meanwhile.
        std::lock_guard<std::mutex> hold(handleLock_);
        if (handles_.session != nullptr || aborted_.load()) return true;
    }
    // Direct; the user's Internet Options (a fixed proxy, or automatic
    // configuration); or the one proxy of the settings for every request,
    // loopback addresses too ("<-loopback>": Windows goes direct to them
    // unless told otherwise). Never a dialog: every request carries
    // INTERNET_FLAG_NO_UI, and nothing here calls InternetErrorDlg. The
    // status callback is set before anyone else can see the session; the
    // handles made from it inherit it.
    DWORD access = INTERNET_OPEN_TYPE_DIRECT;
    std::wstring proxy, bypass;
    if (proxy_.mode == ProxySettings::Mode::kSystem) {
        access = INTERNET_OPEN_TYPE_PRECONFIG;
    } else if (proxy_.mode == ProxySettings::Mode::kUrl) {
        access = INTERNET_OPEN_TYPE_PROXY;
        proxy = Utf8ToWide(proxy_.host + ":" + std::to_string(proxy_.port));
        bypass = L"<-loopback>";
    }
    HINTERNET session =
        ::InternetOpenW(L"", access, proxy.empty() ? nullptr : proxy.c_str(),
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
    timeoutMs_ = timeoutMs;
    DWORD timeout = timeoutMs;
    for (DWORD option : kTimeoutOptions)
        ::InternetSetOptionW(session, option, &timeout, sizeof(timeout));
    return true;
}

void WinInetBackend::Exchange(const ExchangePlan& plan, ExchangeEvents& events) {
    // Wide text for WinInet from here on; a request on a fresh connection
    // says that it will not be kept. A clear-text request through the proxy
    // of the settings carries its credentials ahead (Basic): WinInet would
    // answer a 407 only to a request without a body. Never into a tunnel,
    // which the gateway reads.
    std::wstring headers = Utf8ToWide(plan.headers);
    if (!keepAlive_ && !plan.warmUp) headers += L"Connection: close\r\n";
    if (proxy_.mode == ProxySettings::Mode::kUrl && !proxy_.user.empty() && !plan.secure)
        headers += Utf8ToWide(
            "Proxy-Authorization: " + BasicCredentials(proxy_.user, proxy_.password) + "\r\n");
    // The warm-up's request handle has a context of its own, which it may
    // leave closing as it gives way; one an earlier warm-up left closing is
    // not used again: WinInet may still fill its buffers.
    ExchangeIo*& slot = plan.warmUp ? warmIo_ : requestIo_;
    if (plan.warmUp && warmIo_ != nullptr &&
        ::WaitForSingleObject(warmIo_->closed(), 0) != WAIT_OBJECT_0)
        LetGo(warmIo_);
    for (int tries = 1;; ++tries) {
        if (slot == nullptr) slot = ExchangeIo::Create();
        if (slot == nullptr) return events.Failed({TransportStep::kSession});
        // The header block stays where WinInet may read it until the send ends.
        ExchangeIo& io = *slot;
        io.headers = headers;
        io.ResetConnected();
        Attempt attempt(*this, plan, events, io, io.headers.empty() ? nullptr : io.headers.c_str());
        if (attempt.Send()) {
            attempt.Receive();
        } else if (tries == 1 && !plan.warmUp && keepAlive_ && !aborted_.load() &&
                   !io.connected() && !io.answered() && attempt.DiedUnanswered() &&
                   (plan.body == nullptr || plan.body->Rewind(0))) {
            // A kept socket that the server closed just as the request
            // reached it (its idle time-out, say) ends the request unanswered.
            // As libcurl does, the request goes out once more, on a
            // connection WinInet makes for it; never when WinInet had
            // connected for it already (Windows' WinInet may have retried on
            // its own by then), and never once a byte of an answer came (a
            // status, or bytes that WinInet reported receiving), even when a
            // write failed before it.
            CloseRequest();
            continue;
        } else {
            attempt.Report();
        }
        if (plan.warmUp) {
            CloseRequestHandle();
            // Closing a handle whose request was ended cancels its I/O, and
            // WinInet reports it closing soon after; Wine's WinInet runs the
            // I/O on to its own time-out first. Neither the request that
            // waits nor an abort waits for it here: the context's closing is
            // awaited when the backend closes (AwaitClosing).
            if (!attempt.gaveWay() && !aborted_.load())
                ::WaitForSingleObject(io.closed(), kClosingWaitMs);
        }
        break;
    }
    // Even a warm-up that was ended may leave its socket in WinInet's pool
    // once its I/O is through.
    pooled_ = pooled_ || keepAlive_ || plan.warmUp;
}

std::unique_ptr<HttpBackend> MakeHttpBackend(const std::atomic<bool>& aborted) {
    return std::make_unique<WinInetBackend>(aborted);
}

}  // namespace tools::network
