// The transport on WinInet, used synchronously. Another thread ends an
// exchange in flight by closing its handles (Abort), which makes the blocking
// WinInet call return with an error; after every blocking call the exchange
// checks for that and makes no further call on the closed handles.
#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "common/file_engine.h"
#include "network/upload_file.h"
#include "network/wide_text.h"
#include "network/wininet_http.h"

namespace tools::network {

namespace {

HINTERNET H(void* handle) {
    return static_cast<HINTERNET>(handle);
}

std::string LastErrorText() {
    return std::to_string(::GetLastError());
}

constexpr DWORD kErrorCancelled = ERROR_INTERNET_OPERATION_CANCELLED;           // 12017
constexpr DWORD kErrorUnrecognizedScheme = ERROR_INTERNET_UNRECOGNIZED_SCHEME;  // 12006

// Hands the handles an exchange opens to the transport's state, under the
// lock that Abort takes to close them.
class HandleKeeper {
  public:
    HandleKeeper(std::mutex& lock, const std::atomic<bool>& aborted)
        : lock_(lock), aborted_(aborted) {}

    // Stores `handle` in `slot` and returns it, unless the transport was
    // aborted meanwhile: then the handle is closed, the last error is 12017
    // and the result is null, as for a call that failed.
    HINTERNET Hold(void** slot, HINTERNET handle) {
        if (handle == nullptr) return nullptr;
        std::lock_guard<std::mutex> hold(lock_);
        if (aborted_.load()) {
            ::InternetCloseHandle(handle);
            ::SetLastError(kErrorCancelled);
            return nullptr;
        }
        *slot = handle;
        return handle;
    }

    bool aborted() const { return aborted_.load(); }

  private:
    std::mutex& lock_;
    const std::atomic<bool>& aborted_;
};

// The time-out options, in the order they are set on the session.
constexpr DWORD kTimeoutOptions[] = {INTERNET_OPTION_CONNECT_TIMEOUT,
                                     INTERNET_OPTION_DATA_RECEIVE_TIMEOUT,
                                     INTERNET_OPTION_DATA_SEND_TIMEOUT,
                                     63,
                                     128,
                                     INTERNET_OPTION_RECEIVE_TIMEOUT,
                                     INTERNET_OPTION_SEND_TIMEOUT};

class Exchange {
  public:
    Exchange(WinInetState& state, std::string& errorText,
             const std::function<void(uint32_t)>& pieceObserver, HandleKeeper& keeper,
             HINTERNET session)
        : s_(state),
          errorText_(errorText),
          pieceObserver_(pieceObserver),
          keeper_(keeper),
          session_(session) {}

    bool OpenAndSend(const wchar_t* url, const wchar_t* headers, const uint8_t* body,
                     int32_t bodyLength, const wchar_t* verb);
    bool ReadResponse();

  private:
    bool SendWithBody(const wchar_t* headers, DWORD total);
    bool WritePiece(const void* data, DWORD size);
    void EndRequest();
    // True when the transport was aborted after the last call succeeded; the
    // error text is then that of the step that would come next, failing with
    // 12017, as WinInet reports it on a closed handle.
    bool Cancelled(const char* nextStepText);
    // Cancelled before the end step; a write that failed keeps its own text.
    bool EndCancelled(bool writesOk) {
        if (!keeper_.aborted()) return false;
        if (writesOk) Cancelled("HttpEndRequest fail, last error is ");
        return true;
    }

    WinInetState& s_;
    std::string& errorText_;
    const std::function<void(uint32_t)>& pieceObserver_;
    HandleKeeper& keeper_;
    HINTERNET session_;
    HINTERNET request_ = nullptr;
    bool secure_ = false;
};

bool Exchange::Cancelled(const char* nextStepText) {
    if (!keeper_.aborted()) return false;
    errorText_ = nextStepText + std::to_string(kErrorCancelled);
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
        errorText_ = "InternetCrackUrl fail, last error: " + LastErrorText();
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

    const HINTERNET connection =
        keeper_.Hold(&s_.connection, ::InternetConnectW(session_, hostName, port, nullptr, nullptr,
                                                        INTERNET_SERVICE_HTTP, 0, 0));
    if (connection == nullptr) {
        errorText_ = "InternetConnect fail, last error is " + LastErrorText() +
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
    // certificate error.
    DWORD flags = s_.requestFlags;
    if (secure_) flags |= kSecureRequestFlags;
    flags &= kRequestFlagsMask;
    request_ = keeper_.Hold(&s_.request, ::HttpOpenRequestW(connection, method, object, version,
                                                            nullptr, acceptTypes, flags, 0));
    if (request_ == nullptr) {
        errorText_ = "HttpOpenRequest fail, last error is " + LastErrorText();
        return false;
    }
    // The session's time-outs reach the request on Windows by inheritance;
    // Wine's WinInet does not pass the send and receive ones down, so the
    // request is given them too (the same values, results not checked).
    DWORD timeout = s_.timeoutMs;
    for (DWORD option : kTimeoutOptions)
        ::InternetSetOptionW(request_, option, &timeout, sizeof(timeout));

    const DWORD headersLength = headers ? static_cast<DWORD>(::lstrlenW(headers)) : 0;

    if (body == nullptr && !fileBody) {
        // The plain send is complete in itself: HttpEndRequestW belongs to
        // HttpSendRequestExW only.
        bool sent = ::HttpSendRequestW(request_, headers, headersLength, nullptr, 0) != FALSE;
        if (!sent) errorText_ = "HttpSendRequest fail, last error is " + LastErrorText();
        return sent;
    }

    if (body != nullptr) {
        const DWORD total = bodyLength > 0 ? static_cast<DWORD>(bodyLength) : 0;
        if (!SendWithBody(headers, total)) return false;
        bool ok = true;
        for (DWORD offset = 0; offset < total && ok; offset += kBodyPieceSize) {
            const DWORD piece = total - offset < kBodyPieceSize ? total - offset : kBodyPieceSize;
            ok = WritePiece(body + offset, piece);
        }
        if (EndCancelled(ok)) return false;
        EndRequest();
        return ok;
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
        if (Cancelled("InternetWriteFile fail, last error is ")) {
            file.close();
            return false;
        }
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
    if (EndCancelled(ok)) return false;
    EndRequest();
    return ok;
}

bool Exchange::SendWithBody(const wchar_t* headers, DWORD total) {
    const DWORD headersLength = headers ? static_cast<DWORD>(::lstrlenW(headers)) : 0;
    INTERNET_BUFFERSW buffers{};
    buffers.dwStructSize = sizeof(buffers);
    buffers.Next = nullptr;
    buffers.lpcszHeader = headers;
    buffers.dwHeadersLength = headersLength;
    buffers.dwHeadersTotal = headersLength;
    buffers.lpvBuffer = nullptr;
    buffers.dwBufferLength = 0;
    buffers.dwBufferTotal = total;
    buffers.dwOffsetLow = 0;
    buffers.dwOffsetHigh = 0;
    if (!::HttpSendRequestExW(request_, &buffers, nullptr, 0, 0)) {
        errorText_ = "HttpSendRequestEx fail, last error is " + LastErrorText();
        return false;
    }
    return true;
}

bool Exchange::WritePiece(const void* data, DWORD size) {
    if (Cancelled("InternetWriteFile fail, last error is ")) return false;
    DWORD written = 0;
    if (pieceObserver_) pieceObserver_(size);
    if (!::InternetWriteFile(request_, data, size, &written)) {
        errorText_ = "InternetWriteFile fail, last error is " + LastErrorText();
        return false;
    }
    return true;
}

void Exchange::EndRequest() {
    if (!::HttpEndRequestW(request_, nullptr, 0, 0))
        errorText_ = "HttpEndRequest fail, last error is " + LastErrorText();
}

bool Exchange::ReadResponse() {
    if (Cancelled(
            "HttpQueryInfo(HTTP_QUERY_STATUS_CODE|HTTP_QUERY_FLAG_NUMBER) fail, last error is "))
        return false;
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!::HttpQueryInfoW(request_, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size,
                          nullptr)) {
        errorText_ =
            "HttpQueryInfo(HTTP_QUERY_STATUS_CODE|HTTP_QUERY_FLAG_NUMBER) fail, last error is " +
            LastErrorText();
        return false;
    }
    s_.statusCode = status;
    if (status != 200 && status != 206) {
        errorText_ = "http nStatus error  " + std::to_string(status);
        return false;
    }

    DWORD contentLength = 0;
    size = sizeof(contentLength);
    if (!::HttpQueryInfoW(request_, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER,
                          &contentLength, &size, nullptr)) {
        contentLength = 0;  // not announced
    } else if (contentLength == 0) {
        errorText_ = "HttpQueryInfo totalLength = 0 ";
        return true;
    }

    wchar_t headerText[128] = {};
    DWORD headerBytes = 255;
    DWORD index = 0;
    if (!::HttpQueryInfoW(request_,
                          secure_ ? HTTP_QUERY_RAW_HEADERS_CRLF : HTTP_QUERY_CONTENT_ENCODING,
                          headerText, &headerBytes, &index))
        std::memset(headerText, 0, sizeof(headerText));
    headerText[127] = L'\0';

    if (s_.sink != nullptr &&
        !s_.sink->OnHttpReqReceiveHeader(contentLength, status, headerText, s_.context)) {
        errorText_ = " OnHttpReqReceiveHeader return false";
        return false;
    }

    const DWORD bufferSize = ReadBufferSize(contentLength);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bufferSize]());
    if (!buffer) {
        errorText_ = " __genNeafSize return false";
        return false;
    }
    uint64_t total = 0;
    for (;;) {
        DWORD read = 0;
        // An aborted read ends as a failed read: the error text stays.
        if (keeper_.aborted()) return false;
        if (!::InternetReadFile(request_, buffer.get(), bufferSize, &read)) return false;
        if (read == 0) return !(contentLength > total);
        total += read;
        if (s_.sink != nullptr && !s_.sink->OnHttpReqReceive(buffer.get(), read, s_.context)) {
            errorText_ = "OnHttpReqReceive return false lasterror =  " + LastErrorText();
            return false;
        }
        const auto* text = reinterpret_cast<const char*>(buffer.get());
        errorText_.assign(text, ::strnlen(text, read));
    }
}

}  // namespace

WinInetHttp::WinInetHttp() : state_(std::make_unique<WinInetState>()) {}

WinInetHttp::~WinInetHttp() {
    CloseHandles();
}

void WinInetHttp::CloseHandles() {
    std::lock_guard<std::mutex> hold(handleLock_);
    WinInetState& s = *state_;
    for (void** handle : {&s.request, &s.connection, &s.session}) {
        if (*handle != nullptr) {
            ::InternetCloseHandle(H(*handle));
            *handle = nullptr;
        }
    }
}

void WinInetHttp::SetUploadFile(std::wstring path, uint64_t beginPos) {
    state_->uploadPath = std::move(path);
    state_->uploadBeginPos = beginPos;
}

void WinInetHttp::Abort() {
    // Closing the handles from this thread makes a WinInet call blocked on
    // them in the worker return at once (with 12017).
    std::lock_guard<std::mutex> hold(handleLock_);
    aborted_.store(true);
    WinInetState& s = *state_;
    for (void** handle : {&s.request, &s.connection, &s.session}) {
        if (*handle != nullptr) {
            ::InternetCloseHandle(H(*handle));
            *handle = nullptr;
        }
    }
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

    HandleKeeper keeper(handleLock_, aborted_);
    const HINTERNET session = keeper.Hold(
        &s.session, ::InternetOpenW(L"", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    if (session == nullptr) {
        errorText_ = "InitRequest error";
        // A request ended by Abort is reported like any other that failed.
        if (keeper.aborted() && s.sink != nullptr)
            s.sink->OnHttpReqCompleted(false, url, s.context);
        return false;
    }
    DWORD timeout = s.timeoutMs;
    for (DWORD option : kTimeoutOptions)
        ::InternetSetOptionW(session, option, &timeout, sizeof(timeout));
    s.requestFlags &= kRequestFlagsMask;

    Exchange exchange(s, errorText_, pieceObserver_, keeper, session);
    bool result =
        exchange.OpenAndSend(url, headers, body, bodyLength, verb) && exchange.ReadResponse();
    if (s.sink != nullptr) s.sink->OnHttpReqCompleted(result, url, s.context);
    return result;
}

}  // namespace tools::network
