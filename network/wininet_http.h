// One HTTP exchange, run to its end on the calling thread: session, URL
// cracking, connection, request with header block and body, status and
// content-length checks, the body streamed to a sink in chunks, and the
// completion. WinInet on Windows (in its asynchronous mode, so that another
// thread can end the exchange at any step); libcurl elsewhere, with the same
// steps, the same sink calls and the same error texts. No request follows a
// redirect: a 3xx answer fails like any other status but 200 and 206.
#ifndef VELMORA_NETWORK_WININET_HTTP_H_
#define VELMORA_NETWORK_WININET_HTTP_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "network/http_req_sink.h"

namespace tools::network {

// What a client's init takes from its settings for the transport.
struct TransportSettings {
    uint32_t timeoutMs = 300000;  // every time-out of the exchange
    std::string caFile;           // PEM file of further trusted CAs (libcurl); empty: none
};

// The transport's state. The request worker sets sink, secure and
// requestFlags before each request and closes the handles after it. The
// handles are written under the transport's handle lock, so that Abort may
// close them from another thread.
struct WinInetState {
    void* session = nullptr;     // InternetOpenW (libcurl: the easy handle)
    void* connection = nullptr;  // InternetConnectW (libcurl: unused)
    void* request = nullptr;     // HttpOpenRequestW (libcurl: unused)
    uint32_t context = 0;        // handed to every sink call
    IHttpReqSink* sink = nullptr;
    uint32_t requestFlags = 0;  // WinInet request flags of a secure request
    bool secure =
        false;  // TLS; port 443 for an http URL, HTTP/1.1 for GET, raw headers as header text
    uint32_t timeoutMs = 300000;
    uint32_t statusCode = 0;  // last status received
    std::wstring uploadPath;  // file body mode: the file whose contents form the body
    uint64_t uploadBeginPos = 0;
};

// requestFlags of a secure request: RELOAD, SECURE, KEEP_CONNECTION,
// NO_AUTO_REDIRECT, NO_COOKIES, NO_AUTH, NO_UI. A request whose URL has the
// https scheme is secure whatever the worker set. No redirect is followed, so
// none can lead a secure request to clear text.
constexpr uint32_t kSecureRequestFlags = 0x80EC0200u;
// Set on every request: INTERNET_FLAG_NO_AUTO_REDIRECT.
constexpr uint32_t kNoAutoRedirect = 0x00200000u;
// Cleared from requestFlags at the start of each request (RELOAD, NO_CACHE_WRITE).
constexpr uint32_t kRequestFlagsMask = 0x7BFFFFFFu;
// Request bodies are written in pieces of at most this many bytes.
constexpr uint32_t kBodyPieceSize = 1024;

// The read buffer for an announced content length (0: not announced).
constexpr uint32_t ReadBufferSize(uint32_t contentLength) {
    return contentLength <= 8192 ? 1024 : contentLength <= 65536 ? 8192 : 16384;
}

class WinInetHttp {
  public:
    WinInetHttp();
    virtual ~WinInetHttp();
    WinInetHttp(const WinInetHttp&) = delete;
    WinInetHttp& operator=(const WinInetHttp&) = delete;

    // url: absolute http or https URL (any other scheme fails with error
    // 12006, nothing sent). headers: header block of CR LF terminated lines,
    // or null. body: body bytes or null (then the upload file, if one is set,
    // forms the body). verb: method, or null to choose by the body. True when
    // the request was sent and the whole response accepted.
    bool Request(const wchar_t* url, const wchar_t* headers, const uint8_t* body,
                 int32_t bodyLength, const wchar_t* verb);

    // Closes the request, connection and session handles, in this order, each
    // only if open, and sets them back to null.
    void CloseHandles();

    // From any thread: ends the exchange in flight at once (it fails with
    // error 12017, ERROR_INTERNET_OPERATION_CANCELLED, and is still reported
    // to the sink) and makes every later Request fail the same way. Never
    // waits for the network.
    void Abort();
    bool aborted() const { return aborted_.load(); }

    // Time-outs and trusted CAs; call between requests, on the thread that
    // runs them.
    void Configure(const TransportSettings& settings);

    WinInetState& state() { return *state_; }
    const WinInetState& state() const { return *state_; }
    // Describes the last failure; not cleared by a later success.
    const std::string& errorText() const { return errorText_; }

    // File body mode: the body is the file's contents from beginPos on.
    void SetUploadFile(std::wstring path, uint64_t beginPos);

    // Tests shorten the time-outs; the product keeps 300000 ms.
    void SetTimeoutForTesting(uint32_t timeoutMs) { state_->timeoutMs = timeoutMs; }
    // Tests observe the size of every body piece handed to the connection.
    void SetPieceObserverForTesting(std::function<void(uint32_t)> observer) {
        pieceObserver_ = std::move(observer);
    }

  private:
    struct Backend;  // what the platform's half keeps between requests

    std::unique_ptr<WinInetState> state_;
    std::string errorText_;
    std::string caFile_;
    std::function<void(uint32_t)> pieceObserver_;
    std::mutex handleLock_;  // the handles in state_, against Abort
    std::atomic<bool> aborted_{false};
    std::unique_ptr<Backend> backend_;
};

}  // namespace tools::network

#endif  // VELMORA_NETWORK_WININET_HTTP_H_
