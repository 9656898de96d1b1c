// The HTTP transport: one exchange at a time, run to its end on the calling
// thread (session, URL, connection, request with header block and body,
// status and content-length checks, the body streamed to a sink in chunks,
// and the completion). The rules are written once, here and in the files
// beside it (http_target.h, request_body.h, reply_gate.h, warm_up_rule.h,
// transport_failure.h); each platform has one backend that carries the
// exchanges with its library (http_backend.h): WinInet on Windows
// (wininet_http_win.cpp, in its asynchronous mode, so that another thread
// can end the exchange at any step), libcurl elsewhere (curl_http_posix.cpp).
// Both give the same steps, the same sink calls and the same error texts,
// whose error numbers are WinInet's on both.
//
// Texts are UTF-8 up to the backend; only the WinInet backend makes them
// wide, at its calls (and the sink, whose texts are wide, gets them so). No
// request follows a redirect: a 3xx answer fails like any other status but
// 200 and 206.
//
// The connection to the server is kept between requests unless the settings
// ask for a fresh one each time (see TransportSettings::keepAlive). With a
// kept connection, the owner may have it opened ahead of the first request
// (WarmUp).
#ifndef VELMORA_NETWORK_HTTP_TRANSPORT_H_
#define VELMORA_NETWORK_HTTP_TRANSPORT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "network/http_req_sink.h"
#include "network/http_target.h"
#include "network/transport_failure.h"

namespace tools::network {

// How requests reach the server: directly, through the platform's own proxy
// settings, or through one web proxy.
struct ProxySettings {
    enum class Mode {
        kDirect,  // no proxy, whatever the platform's settings say
        kSystem,  // Windows: the user's Internet Options; elsewhere
                  // https_proxy, http_proxy and no_proxy as libcurl reads them
        kUrl,     // the proxy below, for every request; https through CONNECT
    };
    Mode mode = Mode::kDirect;
    std::string host;  // kUrl: host name or address (an IPv6 one in brackets)
    uint16_t port = 0;
    std::string user;  // empty: no credentials
    std::string password;

    // How the proxy is named wherever it is named ("http://host:port"):
    // never with its credentials.
    std::string Name() const { return "http://" + host + ":" + std::to_string(port); }
    bool operator==(const ProxySettings& other) const {
        return mode == other.mode && host == other.host && port == other.port &&
               user == other.user && password == other.password;
    }
};

// The largest reply body a request takes by default: 64 MiB. The gateway's
// replies are a few kilobytes; a longer one is not read to its end.
constexpr uint64_t kReplyLimitBytes = 64ull << 20;

// What a client's init takes from its settings for the transport.
struct TransportSettings {
    uint32_t timeoutMs = 300000;  // every time-out of the exchange: no byte for this long
    // The whole exchange, from its start to the end of its reply, however
    // steadily bytes arrive.
    uint32_t requestTimeoutMs = 600000;
    // A reply whose body is announced or grows past this many bytes fails
    // at once: nothing longer is read.
    uint64_t replyLimitBytes = kReplyLimitBytes;
    std::string caFile;  // PEM file of further trusted CAs (libcurl); empty: none
    // Keep the connection (and its TLS session) for the next request to the
    // same scheme, host and port. False: a fresh connection for every
    // request, closed when it ends.
    bool keepAlive = true;
    ProxySettings proxy;
};

// What the request worker sets before each request, and what the transport
// leaves for it to read.
struct TransportState {
    uint32_t context = 0;  // handed to every sink call
    IHttpReqSink* sink = nullptr;
    // The request flags the worker records for a secure request
    // (kSecureRequestFlags), masked at each request; no backend reads them.
    uint32_t requestFlags = 0;
    // TLS; port 443 for an http URL, HTTP/1.1 for GET, raw headers as header text.
    bool secure = false;
    uint32_t timeoutMs = 300000;         // see TransportSettings
    uint32_t requestTimeoutMs = 600000;  // see TransportSettings
    uint64_t replyLimitBytes = kReplyLimitBytes;
    uint32_t statusCode = 0;  // last status received
    std::string uploadPath;   // file body mode: the file (UTF-8) whose contents form the body
    uint64_t uploadBeginPos = 0;
};

// requestFlags of a secure request: RELOAD, SECURE, KEEP_CONNECTION,
// NO_AUTO_REDIRECT, NO_COOKIES, NO_AUTH, NO_UI, as the worker records them
// in the state. Whether a request goes over TLS is `secure` (or its URL's
// https scheme); each backend asks its library for TLS in its own terms. No
// redirect is followed, so none can lead a secure request to clear text.
constexpr uint32_t kSecureRequestFlags = 0x80EC0200u;
// Cleared from requestFlags at the start of each request (RELOAD, NO_CACHE_WRITE).
constexpr uint32_t kRequestFlagsMask = 0x7BFFFFFFu;

class HttpBackend;

class HttpTransport final {
  public:
    // With the platform's backend.
    HttpTransport();
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // url: absolute http or https URL (any other scheme fails with error
    // 12006, nothing sent). headers: header block of CR LF terminated lines;
    // empty: none. body: body bytes or null (then the upload file, if one is
    // set, forms the body). verb: method; empty: chosen by the body. True
    // when the request was sent and the whole response accepted. The sink's
    // completion is called once before it returns, whatever failed (no
    // session could be opened: "InitRequest error").
    bool Request(std::string_view url, std::string_view headers, const uint8_t* body,
                 int32_t bodyLength, std::string_view verb);

    // After each request: lets go of what belongs to that request alone. A
    // kept connection stays for the next one; without keepAlive everything
    // is closed.
    void EndRequest();
    // Closes everything, a kept connection included.
    void Close();

    // From any thread: ends the exchange in flight at once (it fails with
    // error 12017, ERROR_INTERNET_OPERATION_CANCELLED, and is still reported
    // to the sink) and makes every later Request fail the same way. Never
    // waits for the network. A kept connection is closed by then or by Close
    // at the latest, which the owner calls (or the destructor) once the
    // exchange has ended.
    void Abort();
    bool aborted() const { return aborted_.load(); }

    // Time-outs, trusted CAs and whether to keep connections; call between
    // requests, on the thread that runs them.
    void Configure(const TransportSettings& settings);

    // Opens the connection to url's server ahead of the first request, on
    // the thread that runs the requests, so that the first one finds it
    // made: TCP, and for an https URL the TLS handshake. Neither libcurl nor
    // WinInet opens a connection that a later request uses without sending
    // a request on it, so the warm-up sends one: OPTIONS, without body, to
    // the URL, and reads its answer to the end whatever its status, within
    // the reply limit and the request's time (else the answer is dropped
    // with its connection); a server that keeps the connection keeps it for
    // the next request. No sink call, and errorText stays as it is;
    // `outcome` says what came of it, for the log. True when the answer came
    // whole. Nothing is done without keepAlive, or through a proxy.
    //
    // A request that waits (`requestWaiting`, set by the owner, who then
    // calls WakeWarmUp) is not held up: it waits at most until the
    // warm-up's connection is usable, never for its answer's body
    // (warm_up_rule.h). Abort ends it at once too.
    bool WarmUp(std::string_view url, const std::atomic<bool>& requestWaiting,
                std::string& outcome);
    // From any thread, once requestWaiting is set: the warm-up under way
    // looks at it now. Never waits for the network.
    void WakeWarmUp() noexcept;

    TransportState& state() { return state_; }
    const TransportState& state() const { return state_; }
    // Describes the last failure; not cleared by a later success.
    const std::string& errorText() const { return errorText_; }
    // How the last request failed: the step, the error number and the HTTP
    // status; TransportStep::kNone when it succeeded. Set by every request.
    const TransportFailure& failure() const { return failure_; }

    // File body mode: the body is the file's contents from beginPos on.
    void SetUploadFile(std::string pathUtf8, uint64_t beginPos) {
        state_.uploadPath = std::move(pathUtf8);
        state_.uploadBeginPos = beginPos;
    }

    // Tests shorten the time-outs; the product keeps 300000 ms.
    void SetTimeoutForTesting(uint32_t timeoutMs) { state_.timeoutMs = timeoutMs; }
    // Tests make every later request fail as one whose session (WinInet) or
    // easy handle (libcurl) cannot be made.
    void FailSessionForTesting() { failSessionForTesting_ = true; }
    // Tests observe the size of every body piece handed to the connection.
    void SetPieceObserverForTesting(std::function<void(uint32_t)> observer) {
        pieceObserver_ = std::move(observer);
    }

  private:
    // The target of `url`, parsed once for each URL in a row (the worker
    // names the same gateway again and again); null with the error number
    // when it does not parse.
    const HttpTarget* Target(std::string_view url, unsigned long* error);
    // The URL as the sink's completion takes it (wide), made once for each
    // URL in a row.
    const wchar_t* WideUrl(std::string_view url);

    TransportState state_;
    std::string errorText_;
    TransportFailure failure_;
    bool keepAlive_ = true;
    ProxySettings proxy_;
    std::string proxyName_;  // "http://host:port" of a kUrl proxy, for the texts
    std::function<void(uint32_t)> pieceObserver_;
    std::atomic<bool> aborted_{false};
    bool failSessionForTesting_ = false;
    std::string targetUrl_;  // empty: none parsed (an empty URL never parses)
    HttpTarget target_;
    std::string lastUrl_;
    std::wstring lastWideUrl_;
    // After aborted_, which it holds on to: made after it, gone before it.
    const std::unique_ptr<HttpBackend> backend_;
};

// The platform's transport: WinInet on Windows, libcurl elsewhere.
std::unique_ptr<HttpTransport> MakeHttpTransport();

// The process-wide set-up of the platform's HTTP library (libcurl's
// curl_global_init, some milliseconds of OpenSSL's set-up), run once
// whoever calls first; what failed of it, or empty. The worker runs it as
// it starts, and a transport before its first request; WinInet needs none.
const std::string& InitHttpLibrary();
// At the first CreateInstance_Velmora, on the host's thread: the set-up
// that must come before any thread of the library runs. libcurl's
// curl_global_init may run beside other threads only where
// curl_version_info reports CURL_VERSION_THREADSAFE; there it is left to
// the worker, so that the host's thread does not wait for it.
void InitHttpLibraryBeforeThreads();
// What init logs about that set-up: empty when there is nothing to say,
// else a warning (libcurl without CURL_VERSION_THREADSAFE).
std::string HttpLibraryNote();

}  // namespace tools::network

#endif  // VELMORA_NETWORK_HTTP_TRANSPORT_H_
