#include "fault_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <thread>

#include "tools/loopback/http_head.h"

namespace velmora::tools {

namespace {

const sockaddr* AddressOf(const loopback::Address& address) {
    return reinterpret_cast<const sockaddr*>(address.bytes.data());
}

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 16u << 20;
constexpr int kGatewayTimeoutSeconds = 30;
constexpr int kClientSendTimeoutSeconds = 30;
// A stalled request waits this long at most for its client to give up.
constexpr unsigned kStallLimitMs = 120000;

uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

// The random choices for one request (splitmix64), from the run's seed, the
// request's number and which of its choices: 0 the fate, 1 the rest.
class Rng {
  public:
    Rng(uint64_t seed, uint64_t n, uint64_t stream)
        : state_(mix(mix(seed + stream * kGolden) + n * kGolden)) {}
    uint64_t next() { return mix(state_ += kGolden); }
    // In [lo, hi].
    uint64_t between(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }
    bool oneIn(unsigned k) { return next() % k == 0; }

  private:
    uint64_t state_;
};

using loopback::EqualNoCase;

// A weight, or a length the proxy takes: decimal digits, nine at most.
bool parseLength(const std::string& text, size_t* length) {
    uint64_t value = 0;
    if (!loopback::ParseLength(text, &value, 999999999)) return false;
    *length = static_cast<size_t>(value);
    return true;
}

// Hop-by-hop and framing headers: the proxy writes its own.
bool framingHeader(const std::string& name) {
    for (const char* h :
         {"Connection", "Keep-Alive", "Proxy-Connection", "Content-Length", "Transfer-Encoding"}) {
        if (EqualNoCase(name, h)) return true;
    }
    return false;
}

struct Request {
    std::string line;  // the request line
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string target;
    bool close = false;  // the client asked to close after the answer
};

enum class ReadResult { kRequest, kEnded, kBroken };

// One request from fd; bytes read past it stay in `pending`.
ReadResult readRequest(int fd, std::string& pending, Request* r) {
    const loopback::Receive receive = [fd](char* buffer, size_t size) {
        return loopback::Recv(fd, buffer, size);
    };
    const size_t end = loopback::ReadHead(pending, receive, kMaxHead);
    if (end == std::string::npos) return pending.empty() ? ReadResult::kEnded : ReadResult::kBroken;
    const loopback::HttpHead head = loopback::ParseHead(std::string_view(pending).substr(0, end));
    loopback::RequestLine line;
    if (!loopback::ParseRequestLine(head.startLine, &line)) return ReadResult::kBroken;
    r->line = head.startLine;
    r->target = line.target;
    const bool http10 = line.version == "HTTP/1.0";
    r->close = http10;
    size_t length = 0;
    for (auto& [name, value] : head.Fields()) {
        if (EqualNoCase(name, "Content-Length") && !parseLength(value, &length))
            return ReadResult::kBroken;
        if (EqualNoCase(name, "Transfer-Encoding")) return ReadResult::kBroken;
        if (EqualNoCase(name, "Connection"))
            r->close = EqualNoCase(value, "close") || (http10 && !EqualNoCase(value, "keep-alive"));
        if (!framingHeader(name)) r->headers.emplace_back(name, value);
    }
    if (length > kMaxBody || !loopback::ReadUntil(pending, end + length, receive))
        return ReadResult::kBroken;
    r->body = pending.substr(end, length);
    pending.erase(0, end + length);
    return ReadResult::kRequest;
}

// The request as the gateway gets it: on a connection of its own, closed
// after the answer.
std::string forwarded(const Request& r) {
    std::string text = r.line + "\r\n";
    for (const auto& [name, value] : r.headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    return text + r.body;
}

struct Reply {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // without framing
    std::string body;
};

// The gateway's answer, read to the end of its connection.
bool parseReply(const std::string& bytes, Reply* r) {
    const size_t end = loopback::HeadEnd(bytes);
    if (end == std::string::npos) return false;
    const loopback::HttpHead head = loopback::ParseHead(std::string_view(bytes).substr(0, end));
    if (!loopback::ParseStatusLine(head.startLine, &r->status, &r->reason)) return false;
    bool lengthKnown = false;
    size_t length = 0;
    for (auto& [name, value] : head.Fields()) {
        if (EqualNoCase(name, "Transfer-Encoding")) return false;
        if (EqualNoCase(name, "Content-Length")) {
            if (!parseLength(value, &length)) return false;
            lengthKnown = true;
        }
        if (!framingHeader(name)) r->headers.emplace_back(name, value);
    }
    r->body = bytes.substr(end);
    if (lengthKnown) {
        if (r->body.size() < length) return false;
        r->body.resize(length);
    }
    return r->status >= 100;
}

enum class Framing { kLength, kChunked, kClose };

// The head of `r` as the proxy sends it; `length` replaces the announced
// length when it is not empty.
std::string headOf(const Reply& r, Framing framing, bool close,
                   const std::string& length = std::string()) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    if (framing == Framing::kLength)
        head +=
            "Content-Length: " + (length.empty() ? std::to_string(r.body.size()) : length) + "\r\n";
    if (framing == Framing::kChunked) head += "Transfer-Encoding: chunked\r\n";
    if (close || framing == Framing::kClose) head += "Connection: close\r\n";
    return head + "\r\n";
}

// The body as one to four chunks, without the last chunk ("0\r\n\r\n").
std::string chunksOf(const std::string& body, Rng& rng) {
    std::vector<size_t> cuts{0, body.size()};
    const uint64_t pieces = body.size() < 4 ? 1 : rng.between(1, 4);
    for (uint64_t i = 1; i < pieces; ++i) cuts.push_back(rng.between(1, body.size() - 1));
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::string text;
    char size[24];
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        std::snprintf(size, sizeof size, "%zx\r\n", cuts[i + 1] - cuts[i]);
        text += size + body.substr(cuts[i], cuts[i + 1] - cuts[i]) + "\r\n";
    }
    return text;
}

constexpr const char* kLastChunk = "0\r\n\r\n";

// Announced lengths far beyond the body: past 31 and 32 bits, past 63, and
// one no 64-bit number holds.
constexpr const char* kHugeLengths[] = {"2147483648",          "4294967295",
                                        "4294967296",          "1099511627776",
                                        "9223372036854775807", "18446744073709551616"};

constexpr const char* kPortalPage =
    "<!DOCTYPE html>\n<html><head><title>Sign in to the network</title></head>\n"
    "<body><h1>Welcome</h1><p>Accept the terms of use to continue.</p>\n"
    "<form method=\"post\" action=\"/accept\"><button>Accept</button></form></body></html>\n";

// What went out for a request.
struct Delivered {
    int status = 0;      // the status it carried; 0: no answer
    bool whole = false;  // all of it, as its framing says
    bool keep = false;   // the connection stays for the next request
};

}  // namespace

struct FaultProxy::Connection {
    std::mutex mutex;
    int fd = -1;  // changed by its own thread only, under the mutex
    std::thread thread;
    std::atomic<bool> done{false};

    void shutdownBoth() {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    // A reset: the peer gets RST instead of FIN.
    void close(bool reset) {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd < 0) return;
        if (reset) {
            const linger abortive{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        ::close(fd);
        fd = -1;
    }
};

namespace {

// One request's answer: the reply to give (the gateway's, or one the fate
// makes) and the ways to give it.
class Exchange {
  public:
    // wake: readable once the proxy stops.
    Exchange(FaultProxy::Connection& c, int wake, Rng rng, bool clientClose)
        : rng(rng), c_(c), wake_(wake), clientClose_(clientClose) {}

    Rng rng;
    Reply reply;

    bool send(const std::string& bytes) {
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::send(c_.fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // Waits up to `ms`; false once the proxy stops.
    bool pause(unsigned ms) {
        pollfd wake{wake_, POLLIN, 0};
        return ms == 0 || poll(&wake, 1, static_cast<int>(ms)) == 0;
    }

    // The reply whole, in `framing`; a close-delimited one closes.
    Delivered whole(Framing framing) {
        std::string bytes = headOf(reply, framing, clientClose_);
        if (framing == Framing::kChunked) {
            bytes += chunksOf(reply.body, rng) + kLastChunk;
        } else {
            bytes += reply.body;
        }
        const bool sent = send(bytes);
        if (framing == Framing::kClose) c_.close(false);
        return {reply.status, sent, sent && framing != Framing::kClose};
    }
    // A reply of the fate's own, whole with its length.
    Delivered made(int status, const char* reason, const char* type, std::string body,
                   const char* location = nullptr) {
        reply.status = status;
        reply.reason = reason;
        reply.headers = {{"Content-Type", type}};
        if (location) reply.headers.emplace_back("Location", location);
        reply.body = std::move(body);
        return whole(Framing::kLength);
    }
    // The first `at` bytes of `bytes`, then the end of the stream.
    Delivered cut(const std::string& bytes, size_t at) {
        send(bytes.substr(0, at));
        c_.close(false);
        return {reply.status, false, false};
    }
    Delivered unanswered(bool reset) {
        c_.close(reset);
        return {};
    }
    // The bytes of a whole reply in two to five pieces, a pause before each
    // but the first, well within any client's time-out.
    Delivered slow() {
        const std::string bytes = headOf(reply, Framing::kLength, clientClose_) + reply.body;
        std::vector<size_t> cuts{0, bytes.size()};
        const uint64_t pieces = rng.between(2, 5);
        for (uint64_t i = 1; i < pieces; ++i) cuts.push_back(rng.between(1, bytes.size() - 1));
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        for (size_t i = 0; i + 1 < cuts.size(); ++i) {
            if (i > 0 && !pause(static_cast<unsigned>(rng.between(5, 60))))
                return {reply.status, false, false};
            if (!send(bytes.substr(cuts[i], cuts[i + 1] - cuts[i])))
                return {reply.status, false, false};
        }
        return {reply.status, true, true};
    }
    // Nothing until the client gives up (or the proxy stops).
    Delivered stall() {
        const auto start = std::chrono::steady_clock::now();
        char buffer[4096];
        for (;;) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
            if (waited >= kStallLimitMs) break;
            pollfd fds[2] = {{c_.fd, POLLIN, 0}, {wake_, POLLIN, 0}};
            const int n = poll(fds, 2, static_cast<int>(kStallLimitMs - waited));
            if (n < 0 && errno != EINTR) break;
            if (fds[1].revents != 0) break;
            if (fds[0].revents != 0 && recv(c_.fd, buffer, sizeof buffer, 0) <= 0) break;
        }
        c_.close(false);
        return {};
    }
    // A whole reply on a kept connection, then its close 0 to 30 ms later,
    // which the client learns of when it next uses the connection.
    Delivered idleClose() {
        Delivered d = whole(Framing::kLength);
        pause(static_cast<unsigned>(rng.between(0, 30)));
        c_.close(false);
        d.keep = false;
        return d;
    }
    // A whole reply on a kept connection, then its reset once the client
    // sends on it again (or leaves it): as a middlebox that dropped the
    // connection answers the next packet. Not sooner: on Windows a reset
    // discards what the client has not read yet, and the reply would not
    // have been delivered after all.
    Delivered idleReset() {
        Delivered d = whole(Framing::kLength);
        pollfd fds[2] = {{c_.fd, POLLIN, 0}, {wake_, POLLIN, 0}};
        while (d.whole && poll(fds, 2, static_cast<int>(kStallLimitMs)) < 0 && errno == EINTR) {
        }
        c_.close(true);
        d.keep = false;
        return d;
    }

  private:
    FaultProxy::Connection& c_;
    int wake_;
    bool clientClose_;
};

using Answer = Delivered (*)(Exchange&);

struct FateRow {
    Fate fate;
    const char* name;
    unsigned weight;   // by default
    bool fromGateway;  // answers with the gateway's reply
    const char* what;
    Answer answer;
};

// Every fate: its name, its weight by default, whether it asks the gateway,
// what the client gets, and how.
const FateRow kFates[] = {
    {Fate::kWhole, "whole", 200, true, "the gateway's reply, its length announced",
     [](Exchange& x) { return x.whole(Framing::kLength); }},
    {Fate::kSlow, "slow", 20, true, "the same in two to five pieces, 5 to 60 ms apart",
     [](Exchange& x) { return x.slow(); }},
    {Fate::kChunked, "chunked", 80, true, "the gateway's reply in one to four chunks",
     [](Exchange& x) { return x.whole(Framing::kChunked); }},
    {Fate::kCloseDelimited, "close-delimited", 40, true,
     "the gateway's reply with no length, ended by the close",
     [](Exchange& x) { return x.whole(Framing::kClose); }},
    {Fate::kClosed, "closed", 40, false, "the connection closed without an answer",
     [](Exchange& x) { return x.unanswered(false); }},
    {Fate::kReset, "reset", 40, false, "the connection reset without an answer",
     [](Exchange& x) { return x.unanswered(true); }},
    {Fate::kCutHead, "cut-head", 40, true,
     "part of the head (in the status line, in a header, all but the blank line), then the close",
     [](Exchange& x) {
         const std::string head = headOf(x.reply, Framing::kLength, false);
         return x.cut(head, x.rng.oneIn(4) ? head.size() - 2 : x.rng.between(1, head.size() - 1));
     }},
    {Fate::kCutBody, "cut-body", 40, true,
     "the head with the body's length, part of the body, then the close",
     [](Exchange& x) {
         const size_t length = std::max<size_t>(x.reply.body.size(), 1);
         const std::string bytes =
             headOf(x.reply, Framing::kLength, false, std::to_string(length)) + x.reply.body;
         return x.cut(bytes, bytes.size() - length + x.rng.between(0, length - 1));
     }},
    {Fate::kCutChunked, "cut-chunked", 40, true,
     "a chunked reply cut before its last chunk (at times right before it), then the close",
     [](Exchange& x) {
         const std::string head = headOf(x.reply, Framing::kChunked, false);
         const std::string chunks = chunksOf(x.reply.body, x.rng);
         const size_t at = x.rng.oneIn(3) ? chunks.size() : x.rng.between(0, chunks.size());
         return x.cut(head + chunks, head.size() + at);
     }},
    {Fate::kStall, "stall", 2, false, "no answer until the client gives up",
     [](Exchange& x) { return x.stall(); }},
    {Fate::kStatus500, "status-500", 30, false, "500 with a short page",
     [](Exchange& x) {
         return x.made(500, "Internal Server Error", "text/html",
                       "<html><body><h1>500 Internal Server Error</h1></body></html>\n");
     }},
    {Fate::kStatus302, "status-302", 30, false, "302 to a sign-in page",
     [](Exchange& x) {
         return x.made(
             302, "Found", "text/html",
             "<html><body><a href=\"http://127.0.0.1:9/portal\">Sign in</a></body></html>\n",
             "http://127.0.0.1:9/portal");
     }},
    {Fate::kStatus404, "status-404", 30, false, "404 with a short page",
     [](Exchange& x) {
         return x.made(404, "Not Found", "text/html",
                       "<html><body><h1>404 Not Found</h1></body></html>\n");
     }},
    {Fate::kHtml200, "html-200", 30, false, "200 with a captive portal's page",
     [](Exchange& x) { return x.made(200, "OK", "text/html; charset=utf-8", kPortalPage); }},
    {Fate::kGarbage200, "garbage-200", 30, false, "200 with 1 to 4096 random bytes",
     [](Exchange& x) {
         std::string garbage(x.rng.between(1, 4096), '\0');
         for (char& c : garbage) c = static_cast<char>(x.rng.next());
         return x.made(200, "OK", "application/octet-stream", std::move(garbage));
     }},
    {Fate::kHugeLength, "huge-length", 30, true,
     "the gateway's reply announcing 2^31 bytes or more, its body, then the close",
     [](Exchange& x) {
         const char* length = kHugeLengths[x.rng.between(0, std::size(kHugeLengths) - 1)];
         return x.cut(headOf(x.reply, Framing::kLength, false, length) + x.reply.body,
                      std::string::npos);
     }},
    {Fate::kIdleClose, "idle-close", 40, true,
     "the gateway's reply whole, then the kept connection closed 0 to 30 ms later",
     [](Exchange& x) { return x.idleClose(); }},
    {Fate::kIdleReset, "idle-reset", 40, true,
     "the gateway's reply whole, then the kept connection reset when next used",
     [](Exchange& x) { return x.idleReset(); }},
};
static_assert(std::size(kFates) == kFateCount, "one row per fate");

}  // namespace

const char* fateName(Fate fate) {
    return kFates[static_cast<size_t>(fate)].name;
}
const char* fateWhat(Fate fate) {
    return kFates[static_cast<size_t>(fate)].what;
}

std::vector<unsigned> defaultWeights() {
    std::vector<unsigned> weights;
    for (const FateRow& row : kFates) weights.push_back(row.weight);
    return weights;
}

bool applyWeights(const std::string& list, std::vector<unsigned>* weights, std::string* error) {
    weights->resize(kFateCount);
    size_t at = 0;
    while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(at, end - at);
        at = end + 1;
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        const std::string name = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        size_t weight = 0;
        if (!parseLength(value, &weight) || weight > 1000000) {
            *error = "weight of " + name + " is not a number from 0 to 1000000: " + item;
            return false;
        }
        bool known = false;
        for (size_t i = 0; i < kFateCount; ++i) {
            if (name == "all" || name == kFates[i].name) {
                (*weights)[i] = static_cast<unsigned>(weight);
                known = true;
            }
        }
        if (!known) {
            *error = "no fate is called " + name;
            return false;
        }
    }
    return true;
}

Fate drawFate(uint64_t seed, uint64_t n, const std::vector<unsigned>& weights) {
    uint64_t total = 0;
    for (unsigned w : weights) total += w;
    uint64_t r = Rng(seed, n, 0).next() % total;
    for (size_t i = 0; i < weights.size(); ++i) {
        if (r < weights[i]) return static_cast<Fate>(i);
        r -= weights[i];
    }
    return Fate::kWhole;  // not reached
}

FaultProxy::FaultProxy(std::string target, uint64_t seed, std::vector<unsigned> weights)
    : target_(std::move(target)), seed_(seed), weights_(std::move(weights)) {}

FaultProxy::~FaultProxy() {
    if (relay_.listener >= 0) close(relay_.listener);
    if (relay_.wake >= 0) close(relay_.wake);
    if (events_ >= 0) close(events_);
}

bool FaultProxy::open(uint16_t port, const std::string& eventLog) {
    uint64_t total = 0;
    for (unsigned w : weights_) total += w;
    if (weights_.size() != kFateCount || total == 0) {
        error_ = "every weight is 0";
        return false;
    }
    if (!eventLog.empty()) {
        events_ = ::open(eventLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (events_ < 0) {
            error_ = "cannot open " + eventLog + ": " + std::strerror(errno);
            return false;
        }
    }
    return loopback::OpenRelay(target_, port, &relay_, &error_);
}

void FaultProxy::stop() {
    // The wake event is never read: once signalled it stays readable, and
    // every wait of every connection ends.
    stopping_ = true;
    loopback::SignalWake(relay_.wake);
}

void FaultProxy::logEvent(const std::string& line) {
    if (events_ < 0) return;
    // One write each, so that lines of several connections never mix.
    [[maybe_unused]] auto n = write(events_, line.data(), line.size());
}

bool FaultProxy::fetch(const std::string& request, std::string* reply) {
    const int fd = socket(AddressOf(relay_.target)->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const timeval limit{kGatewayTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = connect(fd, AddressOf(relay_.target),
                      static_cast<socklen_t>(relay_.target.bytes.size())) == 0;
    for (size_t at = 0; ok && at < request.size();) {
        const ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<size_t>(n);
    }
    char buffer[16384];
    while (ok) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        ok = n > 0 && reply->size() + static_cast<size_t>(n) <= kMaxHead + kMaxBody;
        if (ok) reply->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

void FaultProxy::serve(Connection& c) {
    const timeval limit{kClientSendTimeoutSeconds, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string pending;
    while (!stopping_) {
        Request request;
        if (readRequest(c.fd, pending, &request) != ReadResult::kRequest) break;
        uint64_t n;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            n = ++stats_.requests;
        }
        // The library's warm-up (OPTIONS) gets a fate like any request, but
        // it is no request of the host's: its events go under a label of
        // their own, so that it counts to no lifetime of the soak.
        const std::string label =
            request.line.rfind("OPTIONS ", 0) == 0 ? "OPTIONS:" + request.target : request.target;
        logEvent("begin " + std::to_string(n) + " " + label + "\n");
        const FateRow& row = kFates[static_cast<size_t>(drawFate(seed_, n, weights_))];
        Exchange x(c, relay_.wake, Rng(seed_, n, 1), request.close);
        std::string answer;
        const bool gatewayError = row.fromGateway && (!fetch(forwarded(request), &answer) ||
                                                      !parseReply(answer, &x.reply));
        Delivered d;
        if (gatewayError) {
            d = x.made(502, "Bad Gateway", "text/plain", "the gateway did not answer\n");
            d.keep = false;
        } else {
            d = row.answer(x);
        }
        const bool whole200 = d.whole && d.status == 200;
        // The event first: whoever sees the answer counted finds its line.
        logEvent("end " + std::to_string(n) + " " + label + " " +
                 (gatewayError ? "gateway-error" : row.name) + " " + std::to_string(d.status) +
                 " " + (d.whole ? "1" : "0") + "\n");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.answered;
            if (gatewayError) {
                ++stats_.gatewayErrors;
            } else {
                ++stats_.fates[static_cast<size_t>(row.fate)];
            }
            if (whole200) ++stats_.whole200;
        }
        if (!d.keep || request.close || c.fd < 0) break;
    }
    c.close(false);
}

void FaultProxy::run() {
    std::list<std::unique_ptr<Connection>> connections;
    while (!stopping_) {
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        pollfd fds[2] = {{relay_.listener, POLLIN, 0}, {relay_.wake, POLLIN, 0}};
        if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        if (!(fds[0].revents & POLLIN)) continue;
        for (;;) {
            const int fd = accept4(relay_.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++stats_.connections;
            }
            auto& c = connections.emplace_back(std::make_unique<Connection>());
            c->fd = fd;
            Connection* raw = c.get();
            c->thread = std::thread([this, raw] {
                serve(*raw);
                raw->done = true;
            });
        }
    }
    for (auto& c : connections) c->shutdownBoth();
    for (auto& c : connections) c->thread.join();
}

FaultProxyStats FaultProxy::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

std::string FaultProxy::statsLine() const {
    const FaultProxyStats s = stats();
    std::string line = "connections " + std::to_string(s.connections) + ", requests " +
                       std::to_string(s.requests) + ", whole 200 replies " +
                       std::to_string(s.whole200) + ", gateway errors " +
                       std::to_string(s.gatewayErrors) + ";";
    for (size_t i = 0; i < kFateCount; ++i)
        line +=
            std::string(i == 0 ? " " : ", ") + kFates[i].name + " " + std::to_string(s.fates[i]);
    return line;
}

}  // namespace velmora::tools
