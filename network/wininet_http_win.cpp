// The transport on WinInet in its asynchronous mode (INTERNET_FLAG_ASYNC).
// A call that has to wait for the network returns ERROR_IO_PENDING and ends
// with INTERNET_STATUS_REQUEST_COMPLETE on the status callback; the exchange
// waits for that completion or for Abort, whichever comes first.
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
// closing, the last notification WinInet sends for a handle. Closing waits
// for those notifications, so that no status callback runs once the
// transport has let go of its handles.
#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "common/file_engine.h"
#include "network/upload_file.h"
#include "network/wide_text.h"
#include "network/wininet_http.h"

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
// WinInetHttp::Backend::AwaitClosing).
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

    // True once every handle opened with this context has been reported
    // closing, waiting up to `ms` for that.
    bool WaitClosed(DWORD ms) { return ::WaitForSingleObject(closed_, ms) == WAIT_OBJECT_0; }

    // Before each call: a completion still signalled belongs to no call now.
    void BeginCall() { ::ResetEvent(completed_); }
    HANDLE completed() const { return completed_; }
    // The outcome the last INTERNET_STATUS_REQUEST_COMPLETE reported.
    bool succeeded() const { return result_ != 0; }
    DWORD error() const { return error_; }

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
        } else if (status == INTERNET_STATUS_HANDLE_CLOSING) {
            // The handle's last notification: it lets go of the context.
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
};

class Exchange {
  public:
    Exchange(WinInetState& state, std::string& errorText,
             const std::function<void(uint32_t)>& pieceObserver, std::mutex& handleLock,
             const std::atomic<bool>& aborted, HANDLE abortEvent, ExchangeIo& io)
        : s_(state),
          errorText_(errorText),
          pieceObserver_(pieceObserver),
          handleLock_(handleLock),
          aborted_(aborted),
          abortEvent_(abortEvent),
          io_(io) {}

    bool OpenAndSend(const wchar_t* url, const wchar_t* headers, const uint8_t* body,
                     int32_t bodyLength, const wchar_t* verb);
    bool ReadResponse();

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
    // completion or for Abort, which closes the handles and so cancels it.
    template <typename Call>
    Outcome Run(Call&& call);
    // Under the handle lock: keeps a handle just opened in `slot`.
    void Keep(void** slot, HINTERNET handle) {
        io_.Opened();
        *slot = handle;
    }

    bool SendWithBody(const wchar_t* headers, DWORD total);
    bool WritePiece(const void* data, DWORD size);
    // False when the exchange cannot go on: the end step was aborted.
    bool EndRequest();

    WinInetState& s_;
    std::string& errorText_;
    const std::function<void(uint32_t)>& pieceObserver_;
    std::mutex& handleLock_;
    const std::atomic<bool>& aborted_;
    HANDLE abortEvent_;
    ExchangeIo& io_;
    bool secure_ = false;
};

template <typename Call>
Exchange::Outcome Exchange::Locked(Call&& call) {
    std::lock_guard<std::mutex> hold(handleLock_);
    if (aborted_.load()) return {false, kErrorCancelled};
    io_.BeginCall();
    if (call()) return {true, ERROR_SUCCESS};
    return {false, ::GetLastError()};
}

template <typename Call>
Exchange::Outcome Exchange::Run(Call&& call) {
    const Outcome outcome = Locked(std::forward<Call>(call));
    if (outcome.ok || outcome.error != ERROR_IO_PENDING) return outcome;
    const HANDLE events[] = {io_.completed(), abortEvent_};
    switch (::WaitForMultipleObjects(2, events, FALSE, INFINITE)) {
        case WAIT_OBJECT_0:
            return {io_.succeeded(), io_.succeeded() ? ERROR_SUCCESS : io_.error()};
        case WAIT_OBJECT_0 + 1:
            return {false, kErrorCancelled};
        default:
            return {false, ::GetLastError()};
    }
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

    // For HTTP, InternetConnectW only records the server: it returns at once.
    const Outcome connected = Locked([&] {
        const HINTERNET connection =
            ::InternetConnectW(H(s_.session), hostName, port, nullptr, nullptr,
                               INTERNET_SERVICE_HTTP, 0, io_.context());
        if (connection != nullptr) Keep(&s_.connection, connection);
        return connection != nullptr;
    });
    if (!connected.ok) {
        errorText_ = "InternetConnect fail, last error is " + std::to_string(connected.error) +
                     "hostName=" + WideToUtf8(hostName) + "port=" + std::to_string(crackedPort);
        return false;
    }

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
    // 3xx answer over, and its status fails the request.
    DWORD flags = s_.requestFlags | kNoAutoRedirect;
    if (secure_) flags |= kSecureRequestFlags;
    flags &= kRequestFlagsMask;
    const Outcome opened = Locked([&] {
        const HINTERNET request = ::HttpOpenRequestW(H(s_.connection), method, object, version,
                                                     nullptr, acceptTypes, flags, io_.context());
        if (request == nullptr) return false;
        Keep(&s_.request, request);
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

    // The header block stays where WinInet may read it until the send ends.
    io_.headers.assign(headers != nullptr ? headers : L"");
    const wchar_t* const headerBlock = headers != nullptr ? io_.headers.c_str() : nullptr;
    const DWORD headersLength = static_cast<DWORD>(io_.headers.size());

    if (body == nullptr && !fileBody) {
        // The plain send is complete in itself: HttpEndRequestW belongs to
        // HttpSendRequestExW only.
        const Outcome sent = Run([&] {
            return ::HttpSendRequestW(H(s_.request), headerBlock, headersLength, nullptr, 0);
        });
        if (!sent.ok)
            errorText_ = "HttpSendRequest fail, last error is " + std::to_string(sent.error);
        return sent.ok;
    }

    if (body != nullptr) {
        const DWORD total = bodyLength > 0 ? static_cast<DWORD>(bodyLength) : 0;
        if (!SendWithBody(headerBlock, total)) return false;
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
    if (!SendWithBody(headerBlock, static_cast<DWORD>(bytesToSend))) {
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
            errorText_ = "file read fail, path is:" + WideToUtf8(s_.uploadPath);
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
    buffers.dwHeadersLength = headers != nullptr ? static_cast<DWORD>(io_.headers.size()) : 0;
    buffers.dwHeadersTotal = buffers.dwHeadersLength;
    buffers.lpvBuffer = nullptr;
    buffers.dwBufferLength = 0;
    buffers.dwBufferTotal = total;
    buffers.dwOffsetLow = 0;
    buffers.dwOffsetHigh = 0;
    const Outcome sent = Run(
        [&] { return ::HttpSendRequestExW(H(s_.request), &buffers, nullptr, 0, io_.context()); });
    if (!sent.ok) {
        errorText_ = "HttpSendRequestEx fail, last error is " + std::to_string(sent.error);
        return false;
    }
    return true;
}

bool Exchange::WritePiece(const void* data, DWORD size) {
    // The piece is copied where WinInet may read it until the write ends.
    std::memcpy(io_.piece, data, size);
    if (pieceObserver_) pieceObserver_(size);
    const Outcome wrote =
        Run([&] { return ::InternetWriteFile(H(s_.request), io_.piece, size, &io_.written); });
    if (!wrote.ok) {
        errorText_ = "InternetWriteFile fail, last error is " + std::to_string(wrote.error);
        return false;
    }
    return true;
}

bool Exchange::EndRequest() {
    const Outcome ended =
        Run([&] { return ::HttpEndRequestW(H(s_.request), nullptr, 0, io_.context()); });
    if (ended.ok) return true;
    errorText_ = "HttpEndRequest fail, last error is " + std::to_string(ended.error);
    // A failed end step leaves the result to the response; an aborted one
    // ends the exchange here, as there is no response to read.
    return !aborted_.load();
}

bool Exchange::ReadResponse() {
    DWORD status = 0;
    const Outcome queried = Locked([&] {
        DWORD size = sizeof(status);
        return ::HttpQueryInfoW(H(s_.request), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                                &status, &size, nullptr);
    });
    if (!queried.ok) {
        errorText_ =
            "HttpQueryInfo(HTTP_QUERY_STATUS_CODE|HTTP_QUERY_FLAG_NUMBER) fail, last error is " +
            std::to_string(queried.error);
        return false;
    }
    s_.statusCode = status;
    if (status != 200 && status != 206) {
        errorText_ = "http nStatus error  " + std::to_string(status);
        return false;
    }

    DWORD contentLength = 0;
    const Outcome lengthQueried = Locked([&] {
        DWORD size = sizeof(contentLength);
        return ::HttpQueryInfoW(H(s_.request), HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER,
                                &contentLength, &size, nullptr);
    });
    if (!lengthQueried.ok) {
        contentLength = 0;  // not announced
    } else if (contentLength == 0) {
        errorText_ = "HttpQueryInfo totalLength = 0 ";
        return true;
    }

    wchar_t headerText[128] = {};
    const Outcome textQueried = Locked([&] {
        DWORD headerBytes = 255;
        DWORD index = 0;
        return ::HttpQueryInfoW(H(s_.request),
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

    const DWORD bufferSize = ReadBufferSize(contentLength);
    io_.readBuffer.reset(new (std::nothrow) uint8_t[bufferSize]());
    if (!io_.readBuffer) {
        errorText_ = " __genNeafSize return false";
        return false;
    }
    uint8_t* const buffer = io_.readBuffer.get();
    uint64_t total = 0;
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
                return ::InternetReadFileExA(H(s_.request), &io_.read, IRF_ASYNC, io_.context());
            });
            // A read that fails or is aborted ends the response as failed;
            // the error text stays.
            if (!got.ok) return false;
            if (io_.read.dwBufferLength == 0) {
                ended = true;
                break;
            }
            filled += io_.read.dwBufferLength;
        }
        if (filled == 0) break;
        total += filled;
        if (s_.sink != nullptr && !s_.sink->OnHttpReqReceive(buffer, filled, s_.context)) {
            errorText_ =
                "OnHttpReqReceive return false lasterror =  " + std::to_string(::GetLastError());
            return false;
        }
        const auto* text = reinterpret_cast<const char*>(buffer);
        errorText_.assign(text, ::strnlen(text, filled));
    }
    return !(contentLength > total);
}

}  // namespace

// What the transport keeps between requests besides its state.
struct WinInetHttp::Backend {
    HANDLE abortEvent = nullptr;  // manual-reset; set by Abort, never reset
    ExchangeIo* io = nullptr;     // the transport's reference; made for the first request

    // After the handles were closed: waits for WinInet to report them
    // closing, after which no status callback can come.
    void AwaitClosing() {
        if (io == nullptr || io->WaitClosed(kClosingWaitMs)) return;
        // WinInet goes on with the I/O of a closed handle (Wine's does, to
        // its time-out) and reports the handle closing only then. The
        // context is left to those handles, which free it with their last
        // notification, and this module stays loaded for the rest of the
        // process, so that the notifications still to come find the status
        // callback's code however soon the host unloads the library.
        HMODULE self = nullptr;
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             reinterpret_cast<LPCWSTR>(&ExchangeIo::OnStatus), &self);
        io->Release();
        io = nullptr;
    }
};

WinInetHttp::WinInetHttp()
    : state_(std::make_unique<WinInetState>()), backend_(std::make_unique<Backend>()) {
    backend_->abortEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

WinInetHttp::~WinInetHttp() {
    CloseHandles();
    if (backend_->io != nullptr) backend_->io->Release();
    if (backend_->abortEvent != nullptr) ::CloseHandle(backend_->abortEvent);
}

void WinInetHttp::CloseHandles() {
    {
        std::lock_guard<std::mutex> hold(handleLock_);
        WinInetState& s = *state_;
        for (void** handle : {&s.request, &s.connection, &s.session}) {
            if (*handle != nullptr) {
                ::InternetCloseHandle(H(*handle));
                *handle = nullptr;
            }
        }
    }
    backend_->AwaitClosing();
}

void WinInetHttp::SetUploadFile(std::wstring path, uint64_t beginPos) {
    state_->uploadPath = std::move(path);
    state_->uploadBeginPos = beginPos;
}

void WinInetHttp::Abort() {
    std::lock_guard<std::mutex> hold(handleLock_);
    aborted_.store(true);
    // No call is being made on these handles (every call holds this lock);
    // closing them cancels the I/O a call left pending. The exchange stops
    // waiting at once and waits for the closing notifications instead.
    WinInetState& s = *state_;
    for (void** handle : {&s.request, &s.connection, &s.session}) {
        if (*handle != nullptr) {
            ::InternetCloseHandle(H(*handle));
            *handle = nullptr;
        }
    }
    if (backend_->abortEvent != nullptr) ::SetEvent(backend_->abortEvent);
}

void WinInetHttp::Configure(const TransportSettings& settings) {
    // The CA file is for libcurl; WinInet trusts the Windows store.
    state_->timeoutMs = settings.timeoutMs;
    caFile_ = settings.caFile;
}

bool WinInetHttp::Request(const wchar_t* url, const wchar_t* headers, const uint8_t* body,
                          int32_t bodyLength, const wchar_t* verb) {
    WinInetState& s = *state_;
    // Handles left open by a caller that did not close them are not leaked.
    CloseHandles();
    if (url == nullptr) url = L"";

    Backend& backend = *backend_;
    if (backend.io == nullptr) backend.io = ExchangeIo::Create();
    // The session gets its status callback before anyone else can see it;
    // the handles made from it inherit the callback.
    HINTERNET session = nullptr;
    if (backend.io != nullptr && backend.abortEvent != nullptr)
        session =
            ::InternetOpenW(L"", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
    if (session != nullptr && ::InternetSetStatusCallbackW(session, &ExchangeIo::OnStatus) ==
                                  INTERNET_INVALID_STATUS_CALLBACK) {
        ::InternetCloseHandle(session);
        session = nullptr;
    }
    if (session == nullptr) {
        errorText_ = "InitRequest error";
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(handleLock_);
        if (aborted_.load()) {
            // Aborted meanwhile: the session goes (it has no context, so no
            // notification), and every call of the exchange fails with 12017.
            ::InternetCloseHandle(session);
        } else {
            s.session = session;
            DWORD timeout = s.timeoutMs;
            for (DWORD option : kTimeoutOptions)
                ::InternetSetOptionW(session, option, &timeout, sizeof(timeout));
        }
    }
    s.requestFlags &= kRequestFlagsMask;

    Exchange exchange(s, errorText_, pieceObserver_, handleLock_, aborted_, backend.abortEvent,
                      *backend.io);
    const bool result =
        exchange.OpenAndSend(url, headers, body, bodyLength, verb) && exchange.ReadResponse();
    if (s.sink != nullptr) s.sink->OnHttpReqCompleted(result, url, s.context);
    return result;
}

}  // namespace tools::network
