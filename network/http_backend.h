// The seam between the transport's rules (http_transport.cpp, reply_gate.h)
// and the HTTP library that carries an exchange. The rules are written once:
// the target of the URL, the method and version, the body in pieces, the
// status, framing, whole-reply and size checks, the deadline, the warm-up
// and its give-way rule, and every failure text. A backend only talks to
// its library (WinInet in wininet_http_win.cpp, libcurl in
// curl_http_posix.cpp): it opens, sends, reads and closes, and turns what
// its library reports into the facts below, in the library's own terms
// (UTF-8 text, its own flags, which stay inside the backend).
#ifndef VELMORA_NETWORK_HTTP_BACKEND_H_
#define VELMORA_NETWORK_HTTP_BACKEND_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "network/http_target.h"
#include "network/request_body.h"
#include "network/transport_failure.h"

namespace tools::network {

struct TransportSettings;

using SteadyClock = std::chrono::steady_clock;

// One exchange as the rules planned it.
struct ExchangePlan {
    const HttpTarget* target = nullptr;
    bool secure = false;               // TLS
    uint16_t port = 0;                 // the port to connect to
    std::string_view method;           // never empty
    bool http10 = false;               // HTTP/1.0; else HTTP/1.1
    std::string_view headers;          // header block: CR LF terminated lines, maybe none
    RequestBody* body = nullptr;       // null: no body at all (an empty one is a body)
    bool warmUp = false;               // the warm-up's request; its connection is for later
    uint32_t timeoutMs = 300000;       // each wait for the peer: no byte for this long
    SteadyClock::time_point deadline;  // the whole exchange ends by then
    // The reply limit, for a library that refuses an announced length over
    // it before the head has ended (the rules refuse whatever comes past it).
    uint64_t replyLimit = 0;
};

// What a wait of the backend's may do: go on, for at most `wait` before it
// asks again, or stop for `why`.
struct WaitLimit {
    enum class Stop {
        kNo,
        kDeadline,  // the exchange's time is up: fail the step with kErrorTimeout
        kAbort,     // the transport was aborted: fail the step with kErrorCancelled
        kGiveWay,   // a warm-up ends for a request: end it as cancelled
    };
    Stop stop = Stop::kNo;
    std::chrono::milliseconds wait{0};
};

// What happens to one exchange, reported by its backend on the thread that
// runs it, in this order: Sending, then Head, Body for each read and
// BodyEnded (or ConnectionClosed); Failed wherever the library fails, after
// which nothing else is reported. The rules answer whether to go on.
class ExchangeEvents {
  public:
    // Before each wait for the network, and when the backend is woken.
    virtual WaitLimit Limit() = 0;
    // The connection is made, TLS and a proxy's tunnel included: the
    // request goes out now. False: send nothing (the exchange has ended).
    virtual bool Sending() = 0;
    // The answer's head. status: of the status line (0: none came); head:
    // the status line and the header lines, each ending in CR LF, then the
    // blank line when `whole`, as the library has the head; whole: the head
    // ended as HTTP says. An interim (1xx) answer is not reported. False:
    // read no body, the exchange has ended.
    virtual bool Head(uint32_t status, std::string_view head, bool whole) = 0;
    // How many bytes a read asks for.
    virtual size_t ReadSize() const = 0;
    // Bytes of the body as they are read. False: read no more.
    virtual bool Body(const uint8_t* data, size_t size) = 0;
    // The library has no more of the body: it ended as its framing says, or
    // (where the library cannot tell) the connection ended. True when the
    // end is whole only if the connection did not end under it: the backend
    // then reports ConnectionClosed when it finds that it did.
    virtual bool BodyEnded() = 0;
    // The connection ended under the body (or, after BodyEnded asked for it,
    // before the body's end).
    virtual void ConnectionClosed() = 0;
    // A step of the library failed (before the head: where the request
    // stood; after it: TransportStep::kBodyCut, a read). The backend fills
    // the step, the code and what only it knows (a proxy's status, an
    // option); the rules the rest.
    virtual void Failed(const TransportFailure& failure) = 0;

  protected:
    ~ExchangeEvents() = default;
};

// A backend: one HTTP library, carrying one exchange at a time, with the
// connection (and its TLS session) kept between them as the settings say.
class HttpBackend {
  public:
    virtual ~HttpBackend() = default;
    // The library's session for the exchanges to come (WinInet's session,
    // libcurl's easy handle), made once and kept; each wait of the
    // session's gives up after timeoutMs. False: none can be made.
    virtual bool Open(uint32_t timeoutMs) = 0;
    // For the exchanges to come; a kept connection made under other
    // settings is not used again. Between exchanges, on their thread.
    virtual void Configure(const TransportSettings& settings) = 0;
    // Runs one exchange to its end, reporting to `events`.
    virtual void Exchange(const ExchangePlan& plan, ExchangeEvents& events) = 0;
    // After each exchange: lets go of what belongs to it alone.
    virtual void EndRequest() = 0;
    // Closes everything, a kept connection included.
    virtual void Close() = 0;
    // Any thread, once the transport's aborted flag is set: ends what the
    // exchange waits for, at once.
    virtual void Abort() = 0;
    // Any thread: the exchange's wait asks Limit again now.
    virtual void Wake() noexcept = 0;
    // The thread's last system error (GetLastError), for the one text that
    // names it; 0 where there is none.
    virtual unsigned long LastError() const = 0;
};

// The platform's backend; `aborted` is the transport's flag.
std::unique_ptr<HttpBackend> MakeHttpBackend(const std::atomic<bool>& aborted);

}  // namespace tools::network

#endif  // VELMORA_NETWORK_HTTP_BACKEND_H_
