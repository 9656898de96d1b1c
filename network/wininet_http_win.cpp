#include <windows.h>
#include <wininet.h>

#include <cstring>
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
             const std::function<void(uint32_t)>& pieceObserver)
        : s_(state), errorText_(errorText), pieceObserver_(pieceObserver) {}

    bool OpenAndSend(const wchar_t* url, const wchar_t* headers, const uint8_t* body,
                     int32_t bodyLength, const wchar_t* verb);
    bool ReadResponse();

  private:
    bool SendWithBody(const wchar_t* headers, DWORD total);
    bool WritePiece(const void* data, DWORD size);
    void EndRequest();

    WinInetState& s_;
    std::string& errorText_;
    const std::function<void(uint32_t)>& pieceObserver_;
};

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
    const INTERNET_PORT crackedPort = parts.nPort;
    const INTERNET_PORT port = s_.secure ? INTERNET_DEFAULT_HTTPS_PORT : crackedPort;

    s_.connection = ::InternetConnectW(H(s_.session), hostName, port, nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, 0);
    if (s_.connection == nullptr) {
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
        if (!s_.secure) version = L"HTTP/1.0";
    }

    // The path is empty for an URL such as "http://host"; ask for the root then.
    const wchar_t* object =
        (parts.lpszUrlPath != nullptr && parts.lpszUrlPath[0] != L'\0') ? parts.lpszUrlPath : L"/";
    const wchar_t* acceptTypes[] = {L"*/*", nullptr};
    // requestFlags is zero unless the request is secure; then it asks for TLS.
    s_.request = ::HttpOpenRequestW(H(s_.connection), method, object, version, nullptr, acceptTypes,
                                    s_.requestFlags, 0);
    if (s_.request == nullptr) {
        errorText_ = "HttpOpenRequest fail, last error is " + LastErrorText();
        return false;
    }
    // The session's time-outs reach the request on Windows by inheritance;
    // Wine's WinInet does not pass the send and receive ones down, so the
    // request is given them too (the same values, results not checked).
    DWORD timeout = s_.timeoutMs;
    for (DWORD option : kTimeoutOptions)
        ::InternetSetOptionW(H(s_.request), option, &timeout, sizeof(timeout));

    const DWORD headersLength = headers ? static_cast<DWORD>(::lstrlenW(headers)) : 0;

    if (body == nullptr && !fileBody) {
        bool sent = ::HttpSendRequestW(H(s_.request), headers, headersLength, nullptr, 0) != FALSE;
        if (!sent) errorText_ = "HttpSendRequest fail, last error is " + LastErrorText();
        EndRequest();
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
    if (!::HttpSendRequestExW(H(s_.request), &buffers, nullptr, 0, 0)) {
        errorText_ = "HttpSendRequestEx fail, last error is " + LastErrorText();
        return false;
    }
    return true;
}

bool Exchange::WritePiece(const void* data, DWORD size) {
    DWORD written = 0;
    if (pieceObserver_) pieceObserver_(size);
    if (!::InternetWriteFile(H(s_.request), data, size, &written)) {
        errorText_ = "InternetWriteFile fail, last error is " + LastErrorText();
        return false;
    }
    return true;
}

void Exchange::EndRequest() {
    if (!::HttpEndRequestW(H(s_.request), nullptr, 0, 0))
        errorText_ = "HttpEndRequest fail, last error is " + LastErrorText();
}

bool Exchange::ReadResponse() {
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!::HttpQueryInfoW(H(s_.request), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                          &size, nullptr)) {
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
    if (!::HttpQueryInfoW(H(s_.request), HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER,
                          &contentLength, &size, nullptr)) {
        contentLength = 0;  // not announced
    } else if (contentLength == 0) {
        errorText_ = "HttpQueryInfo totalLength = 0 ";
        return true;
    }

    wchar_t headerText[128] = {};
    DWORD headerBytes = 255;
    DWORD index = 0;
    if (!::HttpQueryInfoW(H(s_.request),
                          s_.secure ? HTTP_QUERY_RAW_HEADERS_CRLF : HTTP_QUERY_CONTENT_ENCODING,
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
        if (!::InternetReadFile(H(s_.request), buffer.get(), bufferSize, &read)) return false;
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

bool WinInetHttp::Request(const wchar_t* url, const wchar_t* headers, const uint8_t* body,
                          int32_t bodyLength, const wchar_t* verb) {
    WinInetState& s = *state_;
    // Handles left open by a caller that did not close them are not leaked.
    CloseHandles();
    if (url == nullptr) url = L"";

    s.session = ::InternetOpenW(L"", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    if (s.session == nullptr) {
        errorText_ = "InitRequest error";
        return false;
    }
    DWORD timeout = s.timeoutMs;
    for (DWORD option : kTimeoutOptions)
        ::InternetSetOptionW(H(s.session), option, &timeout, sizeof(timeout));
    s.requestFlags &= kRequestFlagsMask;

    Exchange exchange(s, errorText_, pieceObserver_);
    bool result =
        exchange.OpenAndSend(url, headers, body, bodyLength, verb) && exchange.ReadResponse();
    if (s.sink != nullptr) s.sink->OnHttpReqCompleted(result, url, s.context);
    return result;
}

}  // namespace tools::network
