// The libcurl backend of the HTTP transport (http_transport.h), for platforms
// without WinInet. It keeps the observable steps of the WinInet backend: the
// same method and version, the header block as given, the body in pieces of
// at most 1024 bytes (a body of one piece goes out in the same write as the
// headers, as WinInet's buffered send does), the status and content-length
// checks before any body reaches the sink, one sink call per filled read
// buffer, the completion call and the same error texts. Where WinInet reports
// GetLastError, the number a Windows log shows for the same event is used.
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
#include <errno.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/file_engine.h"
#include "network/ca_bundle_posix.h"
#include "network/http_transport.h"
#include "network/upload_file.h"
#include "network/wide_text.h"

namespace tools::network {

namespace {

// WinInet error numbers for the events libcurl reports.
constexpr long kErrorInsufficientBuffer = 122;
constexpr long kErrorTimeout = 12002;     // ERROR_INTERNET_TIMEOUT
constexpr long kErrorInvalidUrl = 12005;  // ERROR_INTERNET_INVALID_URL
constexpr long kErrorUnrecognizedScheme = 12006;
constexpr long kErrorNameNotResolved = 12007;  // ERROR_INTERNET_NAME_NOT_RESOLVED
constexpr long kErrorCancelled = 12017;        // ERROR_INTERNET_OPERATION_CANCELLED
constexpr long kErrorCannotConnect = 12029;    // ERROR_INTERNET_CANNOT_CONNECT
constexpr long kErrorConnectionAborted = 12030;
constexpr long kErrorCertDateInvalid = 12037;  // ERROR_INTERNET_SEC_CERT_DATE_INVALID
constexpr long kErrorCertNameInvalid = 12038;  // ERROR_INTERNET_SEC_CERT_CN_INVALID
constexpr long kErrorInvalidCa = 12045;        // ERROR_INTERNET_INVALID_CA
constexpr long kErrorInvalidServerResponse = 12152;
constexpr long kErrorSecureChannel = 12157;  // ERROR_INTERNET_SECURITY_CHANNEL_ERROR

// The WinInet number for a server certificate that did not verify, from
// OpenSSL's verification result. libcurl checks the name itself once the
// chain verified, and leaves the result it started with (unspecified) when
// the name differs.
long CertificateError(long verifyResult) {
    switch (verifyResult) {
        case X509_V_OK:
        case X509_V_ERR_UNSPECIFIED:
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return kErrorCertNameInvalid;
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return kErrorCertDateInvalid;
        default:
            return kErrorInvalidCa;
    }
}

long WinInetError(CURLcode code, bool timedOut, bool aborted, CURL* curl) {
    if (aborted) return kErrorCancelled;
    if (timedOut) return kErrorTimeout;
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
            long verifyResult = X509_V_OK;
            curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
            return CertificateError(verifyResult);
        }
        default:
            return static_cast<long>(code);
    }
}

// What a TLS connection to the gateway trusts: the system's CA bundle, read
// ahead (see CaBundle), and the CA file the settings name, if any.
struct TlsTrust {
    std::string caFile;  // empty: none
    CaBundle bundle;
    bool bundleOwn = false;  // the bundle is added here, not read by libcurl
};

// The connection's verification of the server's chain (see CaBundle::Verify).
int VerifyWithBundle(X509_STORE_CTX* context, void* trust) {
    return static_cast<TlsTrust*>(trust)->bundle.Verify(context);
}

// Adds the certificates of the configured CA file to the connection's store,
// and has the bundle's added when the chain is verified. The CA file is
// read for each TLS connection: a request is rare next to its handshake,
// and a replaced file is taken at once.
CURLcode PrepareTls(CURL*, void* sslContext, void* trustData) {
    auto* context = static_cast<SSL_CTX*>(sslContext);
    auto* trust = static_cast<TlsTrust*>(trustData);
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    // An unreadable file adds nothing; the certificate then fails to verify.
    if (store != nullptr && !trust->caFile.empty())
        X509_STORE_load_locations(store, trust->caFile.c_str(), nullptr);
    if (trust->bundleOwn) SSL_CTX_set_cert_verify_callback(context, &VerifyWithBundle, trust);
    return CURLE_OK;
}

// Blocks SIGPIPE on this thread for its life, and takes back one raised
// meanwhile. With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone, and a TLS
// library that writes to the socket itself (rather than through libcurl's
// send with MSG_NOSIGNAL) raises it when a kept connection was reset: a
// host with the default action would die of it. The signal a write raises
// goes to the writing thread, so blocking it here is enough.
class PipeSignalBlock {
  public:
    PipeSignalBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        // One pending already (from the host's code on this thread) stays
        // the host's.
        hadPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
    }
    ~PipeSignalBlock() {
        if (!blocked_) return;
        if (!hadPending_) {
            sigset_t pending;
            sigemptyset(&pending);
            if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
                const timespec now{0, 0};
                while (sigtimedwait(&pipe_, nullptr, &now) == -1 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    PipeSignalBlock(const PipeSignalBlock&) = delete;
    PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

  private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool hadPending_ = false;
    bool blocked_ = false;
};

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

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

std::string LowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(std::string text) {
    const char* blanks = " \t\r\n";
    size_t b = text.find_first_not_of(blanks);
    if (b == std::string::npos) return std::string();
    size_t e = text.find_last_not_of(blanks);
    return text.substr(b, e - b + 1);
}

struct CrackedUrl {
    std::string scheme;
    std::string host;
    uint16_t port = 0;
    std::string path;  // path and query, as WinInet gives it without extra info
};

// InternetCrackUrl: false with the WinInet error number on failure.
bool Crack(const std::string& url, CrackedUrl* out, long* error) {
    CURLU* u = curl_url();
    if (u == nullptr) {
        *error = static_cast<long>(CURLE_OUT_OF_MEMORY);
        return false;
    }
    bool ok = false;
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    char *scheme = nullptr, *host = nullptr, *port = nullptr, *path = nullptr, *query = nullptr;
    const bool cracked =
        rc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
    // Only HTTP goes out, whatever else the URL holds (a file URL has no host).
    const bool http =
        cracked && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
    if (cracked && !http) {
        *error = kErrorUnrecognizedScheme;
    } else if (http && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
               curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
               curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
        curl_url_get(u, CURLUPART_QUERY, &query, 0);
        out->scheme = scheme;
        out->host = host;
        out->port = static_cast<uint16_t>(std::strtoul(port, nullptr, 10));
        out->path = path;
        if (query != nullptr) out->path += std::string("?") + query;
        if (out->host.size() > 255)
            *error = kErrorInsufficientBuffer;
        else
            ok = true;
    } else {
        *error = rc == CURLUE_UNSUPPORTED_SCHEME ? kErrorUnrecognizedScheme : kErrorInvalidUrl;
    }
    for (char* part : {scheme, host, port, path, query}) curl_free(part);
    curl_url_cleanup(u);
    return ok;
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
        hasContentType = hasContentType || StartsWithNoCase(line, "content-type:");
        hasExpect = hasExpect || StartsWithNoCase(line, "expect:");
        list = curl_slist_append(list, line.c_str());
    }
    // No form content type of curl's own, and no 100-continue round trip.
    if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
    if (!hasExpect) list = curl_slist_append(list, "Expect:");
    return list;
}

// One request over the easy handle, on its kept connection or a fresh one.
// The options that decide how a connection to the gateway is made and
// which kept connection a request may reuse: the exchange and the warm-up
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

// Runs the transfers of the transport's easy handle on a multi handle of
// its own. curl_easy_perform runs the same loop inside libcurl, but waits up
// to a second at a time and nothing outside it can cut a wait short: an
// abort (release()) was seen at the next progress callback only, most of a
// second later while the gateway kept silent or its name was being
// resolved. Here another thread wakes the wait (curl_multi_wakeup) and the
// transfer ends at once. The multi handle keeps the kept connection and the
// DNS cache from one transfer to the next.
class WakeableTransfer {
  public:
    WakeableTransfer() = default;
    WakeableTransfer(const WakeableTransfer&) = delete;
    WakeableTransfer& operator=(const WakeableTransfer&) = delete;
    ~WakeableTransfer() { Close(); }

    // The worker: runs the transfer of easy to its end, or until stop()
    // says it is to end (CURLE_ABORTED_BY_CALLBACK then).
    template <class Stop>
    CURLcode Perform(CURL* easy, Stop&& stop) {
        CURLM* multi;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (multi_ == nullptr) multi_ = curl_multi_init();
            multi = multi_;
        }
        if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
        CURLcode result = CURLE_OK;
        CURLMcode mc = CURLM_OK;
        for (;;) {
            int running = 0;
            mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) break;
            bool done = false;
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                    result = msg->data.result;
                    done = true;
                }
            }
            if (done) break;
            if (running == 0) {
                result = CURLE_FAILED_INIT;  // ended without saying how
                break;
            }
            // A wake-up between this look and the wait is not lost: it
            // leaves the multi handle's wake-up socket readable.
            if (stop()) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            // libcurl's own time-outs shorten the wait; so does Wake.
            mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            if (mc != CURLM_OK) break;
        }
        if (mc != CURLM_OK)
            result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
        // A transfer that did not end closes its connection here.
        curl_multi_remove_handle(multi, easy);
        return result;
    }

    // Any thread: a wait of the worker's returns now.
    void Wake() noexcept {
        std::lock_guard<std::mutex> hold(mutex_);
        if (multi_ != nullptr) curl_multi_wakeup(multi_);
    }

    // The worker, or the owner once the worker has ended: closes what the
    // multi handle keeps, the kept connection included.
    void Close() {
        CURLM* multi;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            multi = std::exchange(multi_, nullptr);
        }
        if (multi != nullptr) curl_multi_cleanup(multi);
    }

  private:
    std::mutex mutex_;
    CURLM* multi_ = nullptr;  // made and closed by the worker; woken by any thread
};

class Exchange {
  public:
    Exchange(TransportState& state, std::string& errorText, TlsTrust& trust,
             const std::function<void(uint32_t)>& pieceObserver, const std::atomic<bool>& aborted,
             CURL* curl, WakeableTransfer& transfer, bool keepAlive, const ProxySettings& proxy)
        : s_(state),
          errorText_(errorText),
          trust_(trust),
          pieceObserver_(pieceObserver),
          aborted_(aborted),
          curl_(curl),
          transfer_(transfer),
          keepAlive_(keepAlive),
          proxy_(proxy) {}

    bool Run(const CrackedUrl& cracked, curl_slist* headers, const uint8_t* body,
             int32_t bodyLength, std::string_view verb);

  private:
    // kInline: a memory body of one piece, handed to libcurl whole so that it
    // leaves with the headers; the other bodies go piece by piece.
    enum class Mode { kPlain, kMemory, kInline, kFile };
    enum class Phase { kSending, kReading, kDecided };

    static size_t OnHeaderLine(char* data, size_t size, size_t count, void* self);
    static size_t OnBodyData(char* data, size_t size, size_t count, void* self);
    static size_t OnUploadPiece(char* data, size_t size, size_t count, void* self);
    static int OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);
    static int OnConnected(void* self, char*, char*, int, int);
    static int OnRewind(void* self, curl_off_t offset, int origin);

    size_t HeaderLine(const char* data, size_t length);
    size_t BodyData(const char* data, size_t length);
    size_t UploadPiece(char* data, size_t room);
    bool AcceptResponse();
    // The proxy of the settings could not be reached.
    bool ProxyUnreachable(CURLcode rc) const {
        return proxy_.mode == ProxySettings::Mode::kUrl &&
               (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY);
    }
    // ", proxy http://host:port" (never its credentials), or the system's.
    std::string ProxyNamed() const {
        return proxy_.mode == ProxySettings::Mode::kUrl ? ", proxy " + proxy_.Name()
                                                        : std::string(", proxy of the system");
    }
    bool Deliver();
    void Decide(bool result) {
        phase_ = Phase::kDecided;
        decided_ = result;
    }

    TransportState& s_;
    std::string& errorText_;
    TlsTrust& trust_;
    const std::function<void(uint32_t)>& pieceObserver_;
    const std::atomic<bool>& aborted_;
    CURL* curl_;
    WakeableTransfer& transfer_;
    const bool keepAlive_;
    const ProxySettings& proxy_;

    bool secure_ = false;  // TLS: an https URL, or a request marked secure
    Mode mode_ = Mode::kPlain;
    Phase phase_ = Phase::kSending;
    bool decided_ = false;
    bool connected_ = false;
    bool timedOut_ = false;
    bool fileFailed_ = false;

    const uint8_t* body_ = nullptr;
    uint64_t uploadTotal_ = 0;
    uint64_t uploaded_ = 0;
    QmFileEngine file_;

    std::string statusLine_;
    std::vector<std::string> headerLines_;
    uint32_t contentLength_ = 0;  // as the sink is told: 0 when none or too large
    BodyFraming framing_ = BodyFraming::kClose;
    uint64_t announced_ = 0;  // the Content-Length, with kLength
    std::vector<uint8_t> buffer_;
    size_t filled_ = 0;
    uint64_t received_ = 0;

    std::chrono::steady_clock::time_point lastActivity_;
    curl_off_t lastDown_ = -1, lastUp_ = -1;
};

bool Exchange::Run(const CrackedUrl& cracked, curl_slist* headers, const uint8_t* body,
                   int32_t bodyLength, std::string_view verb) {
    // An https URL goes over TLS to its own port (443 when it names none); a
    // request marked secure upgrades an http URL to TLS on port 443. Never
    // clear text for either.
    const bool httpsUrl = cracked.scheme == "https";
    secure_ = s_.secure || httpsUrl;
    const uint16_t port = secure_ && !httpsUrl ? 443 : cracked.port;
    const std::string target = std::string(secure_ ? "https://" : "http://") + cracked.host + ":" +
                               std::to_string(port) + (cracked.path.empty() ? "/" : cracked.path);

    const bool fileBody = body == nullptr && !s_.uploadPath.empty();
    mode_ = body != nullptr ? Mode::kMemory : fileBody ? Mode::kFile : Mode::kPlain;
    std::string method;
    long version = CURL_HTTP_VERSION_1_1;
    if (!verb.empty()) {
        method = verb;
    } else if (mode_ != Mode::kPlain) {
        method = "POST";
    } else {
        method = "GET";
        if (!secure_) version = CURL_HTTP_VERSION_1_0;
    }

    if (mode_ == Mode::kMemory) {
        body_ = body;
        uploadTotal_ = bodyLength > 0 ? static_cast<uint64_t>(bodyLength) : 0;
        if (uploadTotal_ > 0 && uploadTotal_ <= kBodyPieceSize) mode_ = Mode::kInline;
    } else if (mode_ == Mode::kFile) {
        uint64_t bytesToSend = 0;
        if (!OpenUploadFile(file_, s_.uploadPath, s_.uploadBeginPos, errorText_, bytesToSend))
            return false;
        uploadTotal_ = static_cast<uint32_t>(bytesToSend);
    }

    const long timeout = static_cast<long>(s_.timeoutMs);
    curl_easy_setopt(curl_, CURLOPT_URL, target.c_str());
    if (const char* refused = SetConnectionOptions(curl_, secure_, trust_, proxy_)) {
        errorText_ = std::string("curl_easy_setopt fail, ") + refused + " refused";
        return false;
    }
    if (!keepAlive_) {
        // A connection of its own, closed when the request ends, and no TLS
        // session from an earlier one: the server is verified afresh.
        curl_easy_setopt(curl_, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, timeout);
    // The whole exchange, however steadily bytes arrive: a reply that
    // trickles on for ever ends, with CURLE_OPERATION_TIMEDOUT.
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(s_.requestTimeoutMs));
    curl_easy_setopt(curl_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(s_.replyLimitBytes));
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, version);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Exchange::OnHeaderLine);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Exchange::OnBodyData);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Exchange::OnProgress);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl_, CURLOPT_PREREQFUNCTION, &Exchange::OnConnected);
    curl_easy_setopt(curl_, CURLOPT_PREREQDATA, this);

    if (mode_ != Mode::kPlain || method == "POST") {
        // A POST without body still announces "Content-Length: 0".
        curl_easy_setopt(curl_, CURLOPT_POST, 1L);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(uploadTotal_));
        if (mode_ == Mode::kInline) {
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_);
        } else {
            curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &Exchange::OnUploadPiece);
            curl_easy_setopt(curl_, CURLOPT_READDATA, this);
            curl_easy_setopt(curl_, CURLOPT_SEEKFUNCTION, &Exchange::OnRewind);
            curl_easy_setopt(curl_, CURLOPT_SEEKDATA, this);
        }
        if (method != "POST") curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    lastActivity_ = std::chrono::steady_clock::now();
    CURLcode rc;
    {
        const PipeSignalBlock noSigpipe;
        rc = transfer_.Perform(curl_, [this] { return aborted_.load(); });
    }
    file_.close();
    // Ended, aborted or timed out, before a connection was made: the
    // resolver thread may still run.
    if (!connected_ && (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT))
        PinLibcurl();

    if (phase_ == Phase::kDecided) return decided_;
    // libcurl refused an announced length over the limit (or past 64 bits)
    // before the head ended, or (libcurl 8.4 and later) a body that grew
    // past it.
    if (rc == CURLE_FILESIZE_EXCEEDED && !aborted_.load()) {
        errorText_ = ReplyTooLarge(s_.replyLimitBytes);
        return false;
    }
    if (phase_ == Phase::kReading) {
        // An aborted read ends as a failed read, with nothing more for the sink.
        if (aborted_.load()) return false;
        // The rest of the body: the last, possibly shorter, read.
        if (filled_ > 0 && !Deliver()) return false;
        // The body is whole when it ended as its framing says. libcurl ends
        // a body short of its length or of its last chunk with
        // CURLE_PARTIAL_FILE, and one cut by a reset or a time-out with the
        // read's error; a close-delimited body that never began is taken as
        // cut too, as WinInet cannot tell it from a head cut short.
        if (rc != CURLE_OK) {
            errorText_ =
                BodyCutShort(framing_, received_, announced_,
                             static_cast<unsigned long>(WinInetError(rc, timedOut_, false, curl_)));
            return false;
        }
        if ((framing_ == BodyFraming::kLength && received_ < announced_) ||
            (framing_ == BodyFraming::kClose && received_ == 0)) {
            errorText_ = BodyCutShort(framing_, received_, announced_, kErrorConnectionAborted);
            return false;
        }
        return true;
    }
    if (fileFailed_) return false;
    // No whole response head arrived.
    const bool aborted = rc == CURLE_ABORTED_BY_CALLBACK && aborted_.load();
    const std::string error = std::to_string(WinInetError(rc, timedOut_, aborted, curl_));
    const char* step = mode_ == Mode::kPlain ? "HttpSendRequest" : "HttpEndRequest";
    // Part of an answer came (a status line, or bytes that are not one), but
    // its head did not end.
    const bool headCut = !aborted && !timedOut_ &&
                         (!statusLine_.empty() || rc == CURLE_UNSUPPORTED_PROTOCOL ||
                          rc == CURLE_WEIRD_SERVER_REPLY);
    // A proxy that refused the tunnel answered for itself.
    long tunnel = 0;
    if (proxy_.mode != ProxySettings::Mode::kDirect)
        curl_easy_getinfo(curl_, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    if (!connected_ && tunnel >= 300) {
        s_.statusCode = static_cast<uint32_t>(tunnel);
        errorText_ = "http nStatus error  " + std::to_string(tunnel) + ProxyNamed();
    } else if (!connected_) {
        // Before anything was sent: the connection, to the proxy when there
        // is one.
        errorText_ = (mode_ == Mode::kPlain ? "HttpSendRequest fail, last error is "
                                            : "HttpSendRequestEx fail, last error is ") +
                     error + (ProxyUnreachable(rc) ? ProxyNamed() : "");
    } else if (headCut) {
        errorText_ = HeadCutShort(step);
    } else if (mode_ != Mode::kPlain && uploaded_ < uploadTotal_) {
        errorText_ = "InternetWriteFile fail, last error is " + error;
    } else {
        errorText_ = "HttpEndRequest fail, last error is " + error;
    }
    return false;
}

size_t Exchange::OnHeaderLine(char* data, size_t size, size_t count, void* self) {
    return static_cast<Exchange*>(self)->HeaderLine(data, size * count);
}

size_t Exchange::OnBodyData(char* data, size_t size, size_t count, void* self) {
    return static_cast<Exchange*>(self)->BodyData(data, size * count);
}

size_t Exchange::OnUploadPiece(char* data, size_t size, size_t count, void* self) {
    return static_cast<Exchange*>(self)->UploadPiece(data, size * count);
}

int Exchange::OnConnected(void* self, char*, char*, int, int) {
    auto* x = static_cast<Exchange*>(self);
    // Nothing is sent once aborted, on a kept connection or a fresh one.
    if (x->aborted_.load()) return CURL_PREREQFUNC_ABORT;
    x->connected_ = true;
    if (x->mode_ == Mode::kInline) {
        // The request goes out now, its one body piece with the headers.
        if (x->pieceObserver_) x->pieceObserver_(static_cast<uint32_t>(x->uploadTotal_));
        x->uploaded_ = x->uploadTotal_;
    }
    return CURL_PREREQFUNC_OK;
}

int Exchange::OnRewind(void* self, curl_off_t offset, int origin) {
    // A request sent on a kept connection that closed before any answer
    // goes out once more on a fresh one, its body from the start.
    auto* x = static_cast<Exchange*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > x->uploadTotal_)
        return CURL_SEEKFUNC_CANTSEEK;
    if (x->mode_ == Mode::kFile &&
        !x->file_.seek(x->s_.uploadBeginPos + static_cast<uint64_t>(offset)))
        return CURL_SEEKFUNC_FAIL;
    x->uploaded_ = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

int Exchange::OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    // WinInet's send and receive time-outs apply to each wait for the peer;
    // here: no byte moved in either direction for timeoutMs. libcurl calls
    // this at least about once a second while it waits (the transfer's
    // waits last a second at most); an abort wakes the wait and ends the
    // transfer without it.
    auto* x = static_cast<Exchange*>(self);
    if (x->aborted_.load()) return 1;
    const auto now = std::chrono::steady_clock::now();
    if (dlnow != x->lastDown_ || ulnow != x->lastUp_) {
        x->lastDown_ = dlnow;
        x->lastUp_ = ulnow;
        x->lastActivity_ = now;
        return 0;
    }
    if (now - x->lastActivity_ > std::chrono::milliseconds(x->s_.timeoutMs)) {
        x->timedOut_ = true;
        return 1;
    }
    return 0;
}

size_t Exchange::UploadPiece(char* data, size_t room) {
    lastActivity_ = std::chrono::steady_clock::now();
    if (uploaded_ >= uploadTotal_) return 0;
    size_t piece =
        static_cast<size_t>(std::min<uint64_t>(uploadTotal_ - uploaded_, kBodyPieceSize));
    if (piece > room) piece = room;
    if (mode_ == Mode::kMemory) {
        std::memcpy(data, body_ + uploaded_, piece);
    } else {
        uint8_t chunk[kBodyPieceSize] = {};
        piece = static_cast<size_t>(file_.read(chunk, piece));
        if (piece == 0) {
            // The file ended early or cannot be read: stop rather than spin.
            errorText_ = "file read fail, path is:" + s_.uploadPath;
            fileFailed_ = true;
            return CURL_READFUNC_ABORT;
        }
        std::memcpy(data, chunk, piece);
    }
    if (pieceObserver_) pieceObserver_(static_cast<uint32_t>(piece));
    uploaded_ += piece;
    return piece;
}

size_t Exchange::HeaderLine(const char* data, size_t length) {
    lastActivity_ = std::chrono::steady_clock::now();
    if (phase_ != Phase::kSending) return length;
    const std::string_view line(data, length);
    if (line.substr(0, 5) == "HTTP/") {
        statusLine_.assign(line);
        headerLines_.clear();
        return length;
    }
    if (line != "\r\n" && line != "\n") {
        headerLines_.emplace_back(line);
        return length;
    }
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return length;  // an interim answer; the real one follows
    return AcceptResponse() ? length : 0;
}

bool Exchange::AcceptResponse() {
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    const auto status = static_cast<uint32_t>(code);
    s_.statusCode = status;
    if (status != 200 && status != 206) {
        errorText_ = "http nStatus error  " + std::to_string(status);
        // 407 comes from the proxy, whose name tells the host where to look.
        if (status == 407 && proxy_.mode != ProxySettings::Mode::kDirect)
            errorText_ += ProxyNamed();
        Decide(false);
        return false;
    }

    // The framing: chunked before a length, as HTTP has it. A length of 2^32
    // or more is announced to the sink as 0 (not one it can hold), and the
    // body must still reach it. A length that is no number fails the
    // request, as through WinInet; libcurl reads what it can of one (the
    // digits before the rest, or nothing), and its count of the body would
    // not be the one checked.
    bool announced = false;
    bool lengthInvalid = false;
    std::string encoding;
    for (const auto& line : headerLines_) {
        if (StartsWithNoCase(line, "content-length:")) {
            if (announced) continue;  // the first one, as WinInet's query gives it
            uint64_t n = 0;
            if (ParseContentLength(Trim(line.substr(15)), &n)) {
                announced = true;
                announced_ = n;
                contentLength_ = n <= 0xFFFFFFFFull ? static_cast<uint32_t>(n) : 0;
            } else {
                lengthInvalid = true;
            }
        } else if (StartsWithNoCase(line, "content-encoding:") && encoding.empty()) {
            encoding = Trim(line.substr(17));
        } else if (StartsWithNoCase(line, "transfer-encoding:") &&
                   LowerCase(line).find("chunked") != std::string::npos) {
            framing_ = BodyFraming::kChunked;
        }
    }
    if (framing_ == BodyFraming::kChunked) {
        announced = false;
        contentLength_ = 0;
    } else if (lengthInvalid) {
        errorText_ = ContentLengthInvalid();
        Decide(false);
        return false;
    } else if (announced) {
        framing_ = BodyFraming::kLength;
        // libcurl refuses a length over its maximum file size before the
        // head ends; this holds whatever libcurl does.
        if (announced_ > s_.replyLimitBytes) {
            errorText_ = ReplyTooLarge(s_.replyLimitBytes);
            Decide(false);
            return false;
        }
    }
    if (announced && announced_ == 0) {
        errorText_ = "HttpQueryInfo totalLength = 0 ";
        Decide(true);
        return false;  // nothing more to read
    }

    std::string text = encoding;
    if (secure_) {
        text = statusLine_;
        for (const auto& line : headerLines_) text += line;
        text += "\r\n";
    }
    // The header text has a 255-byte buffer of UTF-16 units, NUL included.
    std::wstring headerText = Utf8ToWide(text);
    if ((Utf16Length(headerText) + 1) * 2 > 255) headerText.clear();

    if (s_.sink != nullptr &&
        !s_.sink->OnHttpReqReceiveHeader(contentLength_, status, headerText.c_str(), s_.context)) {
        errorText_ = " OnHttpReqReceiveHeader return false";
        Decide(false);
        return false;
    }
    try {
        buffer_.assign(ReadBufferSize(announced_ > 0xFFFFFFFFull ? 0xFFFFFFFFu : contentLength_),
                       0);
    } catch (const std::bad_alloc&) {
        errorText_ = " __genNeafSize return false";
        Decide(false);
        return false;
    }
    phase_ = Phase::kReading;
    return true;
}

size_t Exchange::BodyData(const char* data, size_t length) {
    lastActivity_ = std::chrono::steady_clock::now();
    if (phase_ != Phase::kReading || aborted_.load()) return CURL_WRITEFUNC_ERROR;
    // Past the limit the transfer ends at once (libcurl checks only an
    // announced length against its maximum file size).
    if (received_ + filled_ + length > s_.replyLimitBytes) {
        errorText_ = ReplyTooLarge(s_.replyLimitBytes);
        Decide(false);
        return CURL_WRITEFUNC_ERROR;
    }
    size_t used = 0;
    while (used < length) {
        const size_t n = std::min(length - used, buffer_.size() - filled_);
        std::memcpy(buffer_.data() + filled_, data + used, n);
        filled_ += n;
        used += n;
        if (filled_ == buffer_.size() && !Deliver()) return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// One read of the WinInet loop: the filled buffer goes to the sink.
bool Exchange::Deliver() {
    const auto read = static_cast<uint32_t>(filled_);
    filled_ = 0;
    received_ += read;
    if (s_.sink != nullptr && !s_.sink->OnHttpReqReceive(buffer_.data(), read, s_.context)) {
        errorText_ = "OnHttpReqReceive return false lasterror =  0";
        Decide(false);
        return false;
    }
    const auto* text = reinterpret_cast<const char*>(buffer_.data());
    errorText_.assign(text, ::strnlen(text, read));
    return true;
}

// The warm-up's request. The worker runs the warm-up's transfer; another
// thread that has to end it marks it ended here and then wakes the
// transfer's wait (WakeableTransfer), whose look at Ended() stops it.
class WarmUpCall {
  public:
    using Clock = std::chrono::steady_clock;

    // Before the transfer: a warm-up of an https (TLS) or http URL starts.
    void Begin(bool secure, const std::atomic<bool>& requestWaiting,
               const std::atomic<bool>& aborted) {
        std::lock_guard<std::mutex> hold(mutex_);
        running_ = true;
        secure_ = secure;
        sent_ = answered_ = ended_ = false;
        waitingSeen_ = false;
        started_ = Clock::now();
        requestWaiting_ = &requestWaiting;
        aborted_ = &aborted;
    }
    // After the transfer.
    void Finish() {
        std::lock_guard<std::mutex> hold(mutex_);
        running_ = false;
        requestWaiting_ = nullptr;
        aborted_ = nullptr;
    }
    // Whether its request went out (so its connection was made).
    bool Sent() {
        std::lock_guard<std::mutex> hold(mutex_);
        return sent_;
    }
    // Whether the warm-up was ended for a waiting request (or an abort).
    bool Ended() {
        std::lock_guard<std::mutex> hold(mutex_);
        return ended_;
    }
    // Any thread: ends the warm-up unless it may go on (see Decide); the
    // caller then wakes the transfer's wait.
    void Wake() noexcept {
        std::lock_guard<std::mutex> hold(mutex_);
        if (running_ && !Decide(Clock::now())) ended_ = true;
    }

    // The warm-up's connection is the one the requests go on to use: it is
    // opened close-on-exec, so that a child process of the host's does not
    // inherit it.
    static curl_socket_t OnOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }
    // The connection is made (and its TLS): the request goes out now.
    static int OnConnected(void* self, char*, char*, int, int) {
        auto* w = static_cast<WarmUpCall*>(self);
        std::lock_guard<std::mutex> hold(w->mutex_);
        if (!w->Decide(Clock::now())) {
            w->ended_ = true;
            return CURL_PREREQFUNC_ABORT;
        }
        w->sent_ = true;
        w->sentAt_ = Clock::now();
        return CURL_PREREQFUNC_OK;
    }
    static size_t OnHeaderLine(char* data, size_t size, size_t count, void* self) {
        auto* w = static_cast<WarmUpCall*>(self);
        const size_t length = size * count;
        const std::string_view line(data, length);
        if (line.substr(0, 5) == "HTTP/") {
            w->interim_ = line.size() > 9 && line[9] == '1';  // "HTTP/1.1 1xx"
        } else if ((line == "\r\n" || line == "\n") && !w->interim_) {
            std::lock_guard<std::mutex> hold(w->mutex_);
            w->answered_ = true;
        }
        return length;
    }
    static size_t OnBody(char*, size_t size, size_t count, void*) { return size * count; }
    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* w = static_cast<WarmUpCall*>(self);
        std::lock_guard<std::mutex> hold(w->mutex_);
        if (w->Decide(Clock::now())) return 0;
        w->ended_ = true;
        return 1;
    }

  private:
    // Under the mutex: whether the warm-up may go on. It always may while
    // no request waits and nothing aborted it, and once its answer came (the
    // rest of it is short). A request that waits ends it, unless its request
    // went out over TLS: the answer is then a round trip off at most, less
    // than the TCP and TLS set-up of a new connection; the request waits for
    // no longer than the set-up took.
    bool Decide(Clock::time_point now) {
        if (ended_ || (aborted_ != nullptr && aborted_->load())) return false;
        if (answered_ || requestWaiting_ == nullptr || !requestWaiting_->load()) return true;
        if (!(secure_ && sent_)) return false;
        if (!waitingSeen_) {
            waitingSeen_ = true;
            waitingSince_ = now;
        }
        return now - waitingSince_ <= sentAt_ - started_;
    }
    std::mutex mutex_;
    bool running_ = false;
    bool secure_ = false;
    bool sent_ = false;
    bool answered_ = false;
    bool ended_ = false;
    bool interim_ = false;  // the worker's only
    bool waitingSeen_ = false;
    Clock::time_point started_, sentAt_, waitingSince_;
    const std::atomic<bool>* requestWaiting_ = nullptr;
    const std::atomic<bool>* aborted_ = nullptr;
};

}  // namespace

// The libcurl transport. Its one easy handle keeps the TLS sessions and
// buffers from one request to the next, and its multi handle the kept
// connection; every option is set again for each request.
class CurlHttp final : public HttpTransport {
  public:
    CurlHttp() = default;
    ~CurlHttp() override {
        Close();
        curl_slist_free_all(headerList_);
    }

    bool Request(std::string_view url, std::string_view headers, const uint8_t* body,
                 int32_t bodyLength, std::string_view verb) override;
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
        // the transport. A warm-up ends at once.
        aborted_.store(true);
        warmUp_.Wake();
        transfer_.Wake();
        trust_.bundle.Abort();  // its reader is joined as the transport ends
    }
    void Configure(const TransportSettings& settings) override;
    bool WarmUp(std::string_view url, const std::atomic<bool>& requestWaiting,
                std::string& outcome) override;
    void WakeWarmUp() noexcept override {
        warmUp_.Wake();
        transfer_.Wake();
    }

  private:
    // InternetCrackUrl for the worker's requests, which name the same
    // gateway URL again and again: the last URL that cracked is kept with
    // its parts.
    bool CrackOnce(std::string_view url, long* error);

    CURL* easy_ = nullptr;
    TlsTrust trust_;
    bool keepAlive_ = true;
    ProxySettings proxy_;
    std::string crackedUrl_;  // empty: nothing kept (an empty URL never cracks)
    CrackedUrl cracked_;
    // The worker's requests carry the same header block again and again: the
    // list made from the last one is kept with its text.
    std::string listedHeaders_;
    curl_slist* headerList_ = nullptr;
    WarmUpCall warmUp_;
    WakeableTransfer transfer_;
};

void CurlHttp::Configure(const TransportSettings& settings) {
    state_.timeoutMs = settings.timeoutMs;
    state_.requestTimeoutMs = settings.requestTimeoutMs;
    state_.replyLimitBytes = settings.replyLimitBytes;
    // A connection kept under other trust or another choice is not used again.
    if (settings.caFile != trust_.caFile || settings.keepAlive != keepAlive_ ||
        !(settings.proxy == proxy_))
        Close();
    trust_.caFile = settings.caFile;
    keepAlive_ = settings.keepAlive;
    proxy_ = settings.proxy;
}

bool CurlHttp::CrackOnce(std::string_view url, long* error) {
    if (!url.empty() && url == crackedUrl_) return true;
    crackedUrl_.clear();
    if (!Crack(std::string(url), &cracked_, error)) return false;
    crackedUrl_.assign(url);
    return true;
}

bool CurlHttp::Request(std::string_view url, std::string_view headers, const uint8_t* body,
                       int32_t bodyLength, std::string_view verb) {
    TransportState& s = state_;
    if (easy_ != nullptr) {
        curl_easy_reset(easy_);  // options only: connections and TLS sessions stay
    } else {
        InitHttpLibrary();  // once; the worker has normally run it
        easy_ = curl_easy_init();
    }
    if (easy_ == nullptr || failSessionForTesting_) {
        errorText_ = "InitRequest error";
        if (s.sink != nullptr) s.sink->OnHttpReqCompleted(false, WideUrl(url), s.context);
        return false;
    }
    s.requestFlags &= kRequestFlagsMask;

    bool result = false;
    long crackError = 0;
    if (!CrackOnce(url, &crackError)) {
        errorText_ = "InternetCrackUrl fail, last error: " + std::to_string(crackError);
    } else {
        Exchange exchange(s, errorText_, trust_, pieceObserver_, aborted_, easy_, transfer_,
                          keepAlive_, proxy_);
        if (headerList_ == nullptr || headers != listedHeaders_) {
            curl_slist_free_all(headerList_);
            headerList_ = HeaderList(headers);
            listedHeaders_.assign(headers);
        }
        result = exchange.Run(cracked_, headerList_, body, bodyLength, verb);
    }
    if (s.sink != nullptr) s.sink->OnHttpReqCompleted(result, WideUrl(url), s.context);
    return result;
}

bool CurlHttp::WarmUp(std::string_view url, const std::atomic<bool>& requestWaiting,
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
    if (easy_ != nullptr) {
        curl_easy_reset(easy_);
    } else {
        InitHttpLibrary();  // once; the worker has normally run it
        easy_ = curl_easy_init();
    }
    long crackError = 0;
    if (easy_ == nullptr) {
        outcome = "not done: no easy handle";
        return false;
    }
    if (!CrackOnce(url, &crackError)) {
        outcome = "not done: the URL does not crack, error " + std::to_string(crackError);
        return false;
    }
    // Everything that decides which kept connection a request may use is
    // set as the exchange sets it, so that the first request takes this one.
    const bool secure = cracked_.scheme == "https";
    const std::string target = cracked_.scheme + "://" + cracked_.host + ":" +
                               std::to_string(cracked_.port) +
                               (cracked_.path.empty() ? "/" : cracked_.path);
    const long timeout = static_cast<long>(state_.timeoutMs);
    curl_easy_setopt(easy_, CURLOPT_URL, target.c_str());
    if (const char* refused = SetConnectionOptions(easy_, secure, trust_, proxy_)) {
        outcome = std::string("not done: curl_easy_setopt fail, ") + refused + " refused";
        return false;
    }
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, timeout);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, timeout);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "OPTIONS");
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &WarmUpCall::OnOpenSocket);
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &WarmUpCall::OnConnected);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, &warmUp_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &WarmUpCall::OnHeaderLine);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &warmUp_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &WarmUpCall::OnBody);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &WarmUpCall::OnProgress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, &warmUp_);

    warmUp_.Begin(secure, requestWaiting, aborted_);
    CURLcode rc;
    {
        const PipeSignalBlock noSigpipe;
        rc = transfer_.Perform(easy_, [this] { return warmUp_.Ended(); });
    }
    // Ended before its connection was made: the resolver thread may still run.
    const bool connected = warmUp_.Sent();
    warmUp_.Finish();
    if (!connected && rc != CURLE_OK) PinLibcurl();
    if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        outcome = "answered " + std::to_string(status);
        return true;
    }
    if (warmUp_.Ended()) {
        outcome =
            aborted_.load() ? "ended: the transport was aborted" : "ended: a request came first";
    } else {
        outcome = "no answer: HttpSendRequest fail, last error is " +
                  std::to_string(WinInetError(rc, rc == CURLE_OPERATION_TIMEDOUT, false, easy_));
    }
    return false;
}

std::unique_ptr<HttpTransport> MakeHttpTransport() {
    return std::make_unique<CurlHttp>();
}

namespace {

std::once_flag httpLibraryOnce;
std::string httpLibraryFailure;  // written once, under httpLibraryOnce

}  // namespace

namespace {

bool ThreadSafeInit() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && (info->features & CURL_VERSION_THREADSAFE) != 0;
}

std::string LibcurlVersion() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->version != nullptr ? info->version : "?";
}

}  // namespace

const std::string& InitHttpLibrary() {
    std::call_once(httpLibraryOnce, [] {
        const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK)
            httpLibraryFailure = "curl_global_init of libcurl " + LibcurlVersion() + " failed (" +
                                 curl_easy_strerror(rc) + "): requests fail with InitRequest error";
    });
    return httpLibraryFailure;
}

void InitHttpLibraryBeforeThreads() {
    if (!ThreadSafeInit()) InitHttpLibrary();
}

std::string HttpLibraryNote() {
    if (ThreadSafeInit()) return std::string();
    // It ran once, before the library's threads; the host's own may have
    // used libcurl meanwhile.
    return "libcurl " + LibcurlVersion() +
           " does not report CURL_VERSION_THREADSAFE: its curl_global_init ran at the first "
           "CreateInstance_Velmora, and a host that uses libcurl itself must call "
           "curl_global_init before it starts threads";
}

}  // namespace tools::network
