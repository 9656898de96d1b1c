// The libcurl backend of the HTTP transport (http_backend.h), for platforms
// without WinInet. It carries each exchange on libcurl's easy handle and
// reports what libcurl does as the seam's facts; the rules, the steps and
// the texts are the transport's (http_transport.h). It keeps the observable
// steps of the WinInet backend: the header block as given, the body in
// pieces of at most 1024 bytes (a body of one piece goes out in the same
// write as the headers, as WinInet's buffered send does), and where WinInet
// reports GetLastError, the number a Windows log shows for the same event.
// https URLs go over TLS with the server certificate checked against the
// system's CA store, plus the CAs of the configured CA file, end to end
// through a web proxy's CONNECT tunnel too.
//
// One easy handle serves every request, and with it libcurl's connection
// cache: a kept connection (and its TLS session) carries the next request to
// the same scheme, host and port. libcurl checks a cached connection before
// it sends on it and connects afresh when the server has closed it; a
// request whose kept connection dies before any answer arrives is sent once
// more on a fresh one (its body read again from the start). Without
// keepAlive every request has a connection and a full TLS handshake of its
// own, and is sent at most once.
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "network/ca_bundle_posix.h"
#include "network/curl_transfer_posix.h"
#include "network/http_backend.h"
#include "network/http_transport.h"
#include "network/pipe_signal_block_posix.h"

namespace tools::network {

namespace {

// WinInet error numbers for the events libcurl reports.
constexpr unsigned long kErrorCertDateInvalid = 12037;  // ERROR_INTERNET_SEC_CERT_DATE_INVALID
constexpr unsigned long kErrorCertNameInvalid = 12038;  // ERROR_INTERNET_SEC_CERT_CN_INVALID
constexpr unsigned long kErrorInvalidCa = 12045;        // ERROR_INTERNET_INVALID_CA
constexpr unsigned long kErrorSecureChannel = 12157;    // ERROR_INTERNET_SECURITY_CHANNEL_ERROR

// The WinInet number for what a transfer ended with.
unsigned long WinInetError(CURLcode code, bool timedOut, WaitLimit::Stop stopped, CURL* curl) {
    if (stopped == WaitLimit::Stop::kAbort || stopped == WaitLimit::Stop::kGiveWay)
        return kErrorCancelled;
    if (timedOut || stopped == WaitLimit::Stop::kDeadline) return kErrorTimeout;
    switch (code) {
        case CURLE_COULDNT_CONNECT:
            return kErrorCannotConnect;
        case CURLE_OPERATION_TIMEDOUT:
            return kErrorTimeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return kErrorNameNotResolved;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return kErrorConnectionAborted;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return kErrorInvalidServerResponse;
        case CURLE_SSL_CONNECT_ERROR:
            return kErrorSecureChannel;
        case CURLE_PEER_FAILED_VERIFICATION: {
            // libcurl checks the name itself once the chain verified, and
            // leaves the result it started with (unspecified) when the name
            // differs.
            long result = X509_V_OK;
            curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &result);
            if (result == X509_V_ERR_CERT_NOT_YET_VALID || result == X509_V_ERR_CERT_HAS_EXPIRED)
                return kErrorCertDateInvalid;
            return result == X509_V_OK || result == X509_V_ERR_UNSPECIFIED ||
                           result == X509_V_ERR_HOSTNAME_MISMATCH ||
                           result == X509_V_ERR_IP_ADDRESS_MISMATCH
                       ? kErrorCertNameInvalid
                       : kErrorInvalidCa;
        }
        default:
            return static_cast<unsigned long>(code);
    }
}

CURLcode PrepareTls(CURL*, void* sslContext, void* trust) {
    static_cast<TlsTrust*>(trust)->Prepare(static_cast<SSL_CTX*>(sslContext));
    return CURLE_OK;
}

// Keeps libcurl loaded for the rest of the process. An exchange that ends
// while its host name is still being resolved leaves the resolve to
// libcurl's resolver thread (CURLOPT_QUICK_EXIT), which goes on in libcurl's
// code until the system's resolver gives up, minutes later perhaps, however
// soon the host unloads this library and libcurl with it.
void PinLibcurl() {
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&curl_easy_init), &info) != 0 &&
            info.dli_fname != nullptr)
            ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);  // never closed
    });
}

// The header block line by line, as given, for CURLOPT_HTTPHEADER; curl
// adds Host and Accept.
curl_slist* HeaderList(std::string_view headers) {
    curl_slist* list = nullptr;
    bool hasContentType = false, hasExpect = false;
    std::string line;
    for (size_t start = 0; start < headers.size();) {
        size_t end = headers.find("\r\n", start);
        if (end == std::string_view::npos) end = headers.size();
        line.assign(headers.substr(start, end - start));
        start = end + 2;
        if (line.empty()) continue;
        hasContentType = hasContentType || strncasecmp(line.c_str(), "content-type:", 13) == 0;
        hasExpect = hasExpect || strncasecmp(line.c_str(), "expect:", 7) == 0;
        list = curl_slist_append(list, line.c_str());
    }
    // No form content type of curl's own, and no 100-continue round trip.
    if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
    if (!hasExpect) list = curl_slist_append(list, "Expect:");
    return list;
}

// The options that decide how a connection to the gateway is made and
// which kept connection a request may reuse: the requests and the warm-up
// set them alike, so that the first request takes the warm-up's connection.
// Returns the name of an option libcurl refused among those that keep TLS
// what it must be (peer and host checks, protocols, a TLS 1.2 minimum as
// WinInet's defaults give on current Windows), or null: a libcurl that
// refuses one (too old, or built without it) must not send anything over
// weaker TLS than asked for.
const char* SetConnectionOptions(CURL* curl, bool secure, TlsTrust& trust,
                                 const ProxySettings& proxy) {
    const char* refused = nullptr;
    auto set = [&](CURLoption option, auto value, const char* name) {
        if (refused == nullptr && curl_easy_setopt(curl, option, value) != CURLE_OK) refused = name;
    };
    set(CURLOPT_PROTOCOLS_STR, secure ? "https" : "http", "CURLOPT_PROTOCOLS_STR");
    set(CURLOPT_SSL_VERIFYPEER, 1L, "CURLOPT_SSL_VERIFYPEER");
    set(CURLOPT_SSL_VERIFYHOST, 2L, "CURLOPT_SSL_VERIFYHOST");
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), "CURLOPT_SSLVERSION");
    if (secure) {
        trust.bundleOwn = false;
        const bool prepared =
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &PrepareTls) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &trust) == CURLE_OK;
        // Without the CA file the gateway's certificate may not verify.
        if (!prepared && !trust.caFile.empty()) refused = "CURLOPT_SSL_CTX_FUNCTION";
#if LIBCURL_VERSION_NUM >= 0x075400
        // The bundle libcurl would read is read ahead instead, and libcurl
        // reads none (its hashed CA directory, looked up by name, stays).
        char* bundle = nullptr;
        if (prepared && curl_easy_getinfo(curl, CURLINFO_CAINFO, &bundle) == CURLE_OK &&
            bundle != nullptr && *bundle != '\0') {
            const std::string path = bundle;  // libcurl's, until the option changes
            if (curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr)) == CURLE_OK) {
                trust.bundle.Start(path);
                trust.bundleOwn = true;
            }
        }
#endif
#if LIBCURL_VERSION_NUM >= 0x075700
        // The store is filled for each connection (see PrepareTls); one
        // libcurl kept from an earlier connection would stand in for it, and
        // outlive a CA's removal from the CA file.
        if (prepared && curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L) != CURLE_OK &&
            !trust.caFile.empty() && refused == nullptr)
            refused = "CURLOPT_CA_CACHE_TIMEOUT";
#endif
    }
    if (refused != nullptr) return refused;
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // With CURLOPT_NOSIGNAL a resolve cannot be interrupted, and libcurl
    // waits for its resolver thread when a transfer ends during a resolve,
    // for as long as the system's resolver takes (its time-outs and
    // attempts). Told that the exit is quick, it leaves that thread to
    // finish on its own and free what it holds, so an abort (release())
    // ends the transfer at once. See PinLibcurl.
    curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
    // A redirect is an answer like any other: its status fails the request.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    switch (proxy.mode) {
        case ProxySettings::Mode::kDirect:
            // Direct, whatever the environment names.
            curl_easy_setopt(curl, CURLOPT_PROXY, "");
            break;
        case ProxySettings::Mode::kSystem:
            // libcurl's default: https_proxy, http_proxy and no_proxy.
            break;
        case ProxySettings::Mode::kUrl:
            curl_easy_setopt(curl, CURLOPT_PROXY, proxy.Name().c_str());
            curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
            if (!proxy.user.empty()) {
                curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
                curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
                curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
            }
            break;
    }
    // The head of a CONNECT answer is the proxy's, not the server's.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    return nullptr;
}

// One exchange on the easy handle: libcurl's callbacks, and what its
// transfer ended with, as the seam's facts.
class CurlExchange {
  public:
    CurlExchange(CURL* curl, const ExchangePlan& plan, ExchangeEvents& events,
                 const std::atomic<bool>& aborted, const ProxySettings& proxy)
        : curl_(curl), plan_(plan), events_(events), aborted_(aborted), proxy_(proxy) {}

    // The exchange's callbacks and how its body goes out.
    void SetCallbacks();
    // What the transfer ended with, `stopped` by the exchange's limit.
    void Report(CURLcode rc, WaitLimit::Stop stopped);

  private:
    static size_t OnHeaderLine(char* data, size_t size, size_t count, void* self);
    static size_t OnBodyData(char* data, size_t size, size_t count, void* self);
    static size_t OnUploadPiece(char* data, size_t size, size_t count, void* self);
    static int OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);
    static int OnConnected(void* self, char*, char*, int, int);
    static int OnRewind(void* self, curl_off_t offset, int origin);
    // The connections the requests go on to use are not inherited by a
    // child process of the host's.
    static curl_socket_t OnOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }
    void Active() { lastActivity_ = std::chrono::steady_clock::now(); }

    CURL* curl_;
    const ExchangePlan& plan_;
    ExchangeEvents& events_;
    const std::atomic<bool>& aborted_;
    const ProxySettings& proxy_;
    bool connected_ = false;  // the request went out
    bool reading_ = false;    // its head was taken: the body is read
    bool decided_ = false;    // the rules ended the exchange
    bool timedOut_ = false;   // no byte moved for timeoutMs
    std::string head_;        // the status line and header lines so far
    std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
    curl_off_t lastDown_ = -1, lastUp_ = -1;
};

void CurlExchange::SetCallbacks() {
    CURL* c = curl_;
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &CurlExchange::OnOpenSocket);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &CurlExchange::OnHeaderLine);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlExchange::OnBodyData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CurlExchange::OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &CurlExchange::OnConnected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, this);
    const std::string_view method = plan_.method;
    RequestBody* body = plan_.body;
    if (body != nullptr || method == "POST") {
        // A POST without body still announces "Content-Length: 0".
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body ? body->total() : 0));
        if (body != nullptr && body->OnePiece() != nullptr) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->OnePiece());
        } else {
            curl_easy_setopt(c, CURLOPT_READFUNCTION, &CurlExchange::OnUploadPiece);
            curl_easy_setopt(c, CURLOPT_READDATA, this);
            curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &CurlExchange::OnRewind);
            curl_easy_setopt(c, CURLOPT_SEEKDATA, this);
        }
        if (method != "POST")
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    } else if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    }
}

void CurlExchange::Report(CURLcode rc, WaitLimit::Stop stopped) {
    // Ended, aborted or timed out, before a connection was made: the
    // resolver thread may still run.
    if (!connected_ && (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT))
        PinLibcurl();
    if (decided_) return;
    if (aborted_.load() && rc == CURLE_ABORTED_BY_CALLBACK) stopped = WaitLimit::Stop::kAbort;
    const unsigned long error = WinInetError(rc, timedOut_, stopped, curl_);
    // libcurl refused an announced length over the limit (or past 64 bits)
    // before the head ended, or (libcurl 8.4 and later) a body that grew
    // past it.
    if (rc == CURLE_FILESIZE_EXCEEDED && !aborted_.load()) {
        events_.Failed({TransportStep::kTooLarge});
    } else if (reading_) {
        // libcurl ends a body short of its length or of its last chunk with
        // CURLE_PARTIAL_FILE, and one cut by a reset or a time-out with the
        // read's error.
        if (rc == CURLE_OK) {
            events_.BodyEnded();
        } else if (rc == CURLE_PARTIAL_FILE) {
            events_.ConnectionClosed();
        } else {
            events_.Failed({TransportStep::kBodyCut, error});
        }
    } else if (plan_.body != nullptr && plan_.body->failed()) {
        events_.Failed({TransportStep::kFileRead});
    } else {
        // No whole head arrived. A proxy that refused the tunnel answered
        // for itself.
        long tunnel = 0;
        if (proxy_.mode != ProxySettings::Mode::kDirect)
            curl_easy_getinfo(curl_, CURLINFO_HTTP_CONNECTCODE, &tunnel);
        // Part of an answer came (a status line, or bytes that are not one),
        // but its head did not end.
        const bool headCut =
            stopped == WaitLimit::Stop::kNo && !timedOut_ &&
            (!head_.empty() || rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_WEIRD_SERVER_REPLY);
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        if (!connected_ && tunnel >= 300) {
            events_.Failed({TransportStep::kStatus, 0, static_cast<uint32_t>(tunnel)});
        } else if (!connected_) {
            events_.Failed({TransportStep::kSend, error});
        } else if (headCut) {
            events_.Head(static_cast<uint32_t>(status), head_, false);
        } else if (plan_.body != nullptr && plan_.body->sent() < plan_.body->total()) {
            events_.Failed({TransportStep::kWrite, error});
        } else {
            events_.Failed({TransportStep::kAnswer, error});
        }
    }
}

size_t CurlExchange::OnHeaderLine(char* data, size_t size, size_t count, void* self) {
    auto* x = static_cast<CurlExchange*>(self);
    const size_t length = size * count;
    x->Active();
    if (x->reading_ || x->decided_) return length;  // a chunked body's trailer
    const std::string_view line(data, length);
    if (line.substr(0, 5) == "HTTP/") {
        x->head_.assign(line);
        return length;
    }
    x->head_.append(line);
    if (line != "\r\n" && line != "\n") return length;
    long code = 0;
    curl_easy_getinfo(x->curl_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {
        x->head_.clear();  // an interim answer; the real one follows
        return length;
    }
    if (x->events_.Head(static_cast<uint32_t>(code), x->head_, true)) {
        x->reading_ = true;
        return length;
    }
    x->decided_ = true;
    return 0;
}

size_t CurlExchange::OnBodyData(char* data, size_t size, size_t count, void* self) {
    auto* x = static_cast<CurlExchange*>(self);
    x->Active();
    if (!x->reading_ || x->decided_) return CURL_WRITEFUNC_ERROR;
    if (x->events_.Body(reinterpret_cast<const uint8_t*>(data), size * count)) return size * count;
    x->decided_ = true;
    return CURL_WRITEFUNC_ERROR;
}

size_t CurlExchange::OnUploadPiece(char* data, size_t size, size_t count, void* self) {
    auto* x = static_cast<CurlExchange*>(self);
    x->Active();
    const size_t piece = x->plan_.body->Next(reinterpret_cast<uint8_t*>(data), size * count);
    // The file ended early or cannot be read: stop rather than spin.
    return piece == 0 && x->plan_.body->failed() ? CURL_READFUNC_ABORT : piece;
}

int CurlExchange::OnConnected(void* self, char*, char*, int, int) {
    auto* x = static_cast<CurlExchange*>(self);
    if (!x->events_.Sending()) return CURL_PREREQFUNC_ABORT;
    x->connected_ = true;
    // The request goes out now, a body of one piece with the headers.
    RequestBody* body = x->plan_.body;
    if (body != nullptr && body->OnePiece() != nullptr) body->SentWhole();
    return CURL_PREREQFUNC_OK;
}

int CurlExchange::OnRewind(void* self, curl_off_t offset, int origin) {
    // A request sent on a kept connection that closed before any answer
    // goes out once more on a fresh one, its body from the start.
    auto* x = static_cast<CurlExchange*>(self);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    return x->plan_.body->Rewind(static_cast<uint64_t>(offset)) ? CURL_SEEKFUNC_OK
                                                                : CURL_SEEKFUNC_FAIL;
}

int CurlExchange::OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t,
                             curl_off_t ulnow) {
    // WinInet's send and receive time-outs apply to each wait for the peer;
    // here: no byte moved in either direction for timeoutMs. libcurl calls
    // this at least about once a second while it waits (the transfer's
    // waits last a second at most); an abort wakes the wait and ends the
    // transfer without it.
    auto* x = static_cast<CurlExchange*>(self);
    if (x->aborted_.load()) return 1;
    const auto now = std::chrono::steady_clock::now();
    if (dlnow != x->lastDown_ || ulnow != x->lastUp_) {
        x->lastDown_ = dlnow;
        x->lastUp_ = ulnow;
        x->lastActivity_ = now;
        return 0;
    }
    if (now - x->lastActivity_ > std::chrono::milliseconds(x->plan_.timeoutMs)) {
        x->timedOut_ = true;
        return 1;
    }
    return 0;
}

}  // namespace

// The libcurl backend. Its one easy handle keeps the TLS sessions and
// buffers from one request to the next, and its multi handle the kept
// connection; every option is set again for each exchange.
class CurlBackend final : public HttpBackend {
  public:
    explicit CurlBackend(const std::atomic<bool>& aborted) : aborted_(aborted) {}
    ~CurlBackend() override {
        Close();
        curl_slist_free_all(headerList_);
    }

    bool Open(uint32_t) override {
        if (easy_ != nullptr) return true;
        InitHttpLibrary();  // once; the worker has normally run it
        easy_ = curl_easy_init();
        return easy_ != nullptr;
    }
    void Configure(const TransportSettings& settings) override {
        // A connection kept under other trust or another choice is not used again.
        if (settings.caFile != trust_.caFile || settings.keepAlive != keepAlive_ ||
            !(settings.proxy == proxy_))
            Close();
        trust_.caFile = settings.caFile;
        keepAlive_ = settings.keepAlive;
        proxy_ = settings.proxy;
    }
    void Exchange(const ExchangePlan& plan, ExchangeEvents& events) override;
    void EndRequest() override {
        // The easy handle stays; libcurl has closed the connection already
        // unless it is kept.
    }
    void Close() override {
        if (easy_ != nullptr) curl_easy_cleanup(easy_);
        easy_ = nullptr;
        transfer_.Close();
    }
    void Abort() override {
        // The transfer's wait returns and sees the flag; the worker closes
        // the handles, and with them a kept connection, when it lets go of
        // the transport.
        transfer_.Wake();
        trust_.bundle.Abort();  // its reader is joined as the transport ends
    }
    void Wake() noexcept override { transfer_.Wake(); }
    unsigned long LastError() const override { return 0; }

  private:
    const std::atomic<bool>& aborted_;
    CURL* easy_ = nullptr;
    TlsTrust trust_;
    bool keepAlive_ = true;
    ProxySettings proxy_;
    // The worker's requests carry the same header block again and again: the
    // list made from the last one is kept with its text.
    std::string listedHeaders_;
    curl_slist* headerList_ = nullptr;
    WakeableTransfer transfer_;
};

void CurlBackend::Exchange(const ExchangePlan& plan, ExchangeEvents& events) {
    curl_easy_reset(easy_);  // options only: connections and TLS sessions stay
    const HttpTarget& target = *plan.target;
    const std::string url = std::string(plan.secure ? "https://" : "http://") + target.host + ":" +
                            std::to_string(plan.port) + target.path;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    if (const char* refused = SetConnectionOptions(easy_, plan.secure, trust_, proxy_)) {
        TransportFailure failure{TransportStep::kSetUp};
        failure.option = refused;
        events.Failed(failure);
        return;
    }
    if (!keepAlive_) {
        // A connection of its own, closed when the request ends, and no TLS
        // session from an earlier one: the server is verified afresh.
        curl_easy_setopt(easy_, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(plan.timeoutMs));
    // The whole exchange, however steadily bytes arrive: a reply that
    // trickles on for ever ends, with CURLE_OPERATION_TIMEDOUT.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(plan.deadline - SteadyClock::now());
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(left.count(), 1)));
    curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(plan.replyLimit));
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION,
                     plan.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    if (headerList_ == nullptr || plan.headers != listedHeaders_) {
        curl_slist_free_all(headerList_);
        headerList_ = HeaderList(plan.headers);
        listedHeaders_.assign(plan.headers);
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
    CurlExchange exchange(easy_, plan, events, aborted_, proxy_);
    exchange.SetCallbacks();
    WaitLimit::Stop stopped = WaitLimit::Stop::kNo;
    CURLcode rc;
    {
        const PipeSignalBlock noSigpipe;
        rc = transfer_.Perform(easy_, events, &stopped);
    }
    exchange.Report(rc, stopped);
}

std::unique_ptr<HttpBackend> MakeHttpBackend(const std::atomic<bool>& aborted) {
    return std::make_unique<CurlBackend>(aborted);
}

}  // namespace tools::network
