#include "fault_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "tools/loopback/http_head.h"
#include "tools/loopback/loopback_socket.h"

namespace {

using velmora::loopback::ConnectLoopback;
using velmora::loopback::ListenLoopback;
using velmora::loopback::SendAll;
using velmora::tools::Fate;
using velmora::tools::FaultProxy;

// The gateway's stand-in: answers every request on a connection of its own
// with the same reply, and keeps the last request it got.
class Upstream {
  public:
    // 300 bytes of i*37 mod 256. The first byte is 0 and the rest are not text, so the byte
    // comparisons below show whether the body came through byte for byte.
    static std::string body() {
        std::string b(300, '\0');
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 37 % 256);
        return b;
    }
    Upstream() {
        listener_ = ListenLoopback(&port_);
        // Serves one connection at a time until accept fails, which the destructor causes by
        // shutting down and closing the listener.
        thread_ = std::thread([this] {
            for (;;) {
                const int conn = accept(listener_, nullptr, nullptr);
                if (conn < 0) return;
                const velmora::loopback::Receive receive = [conn](char* buffer, size_t size) {
                    return velmora::loopback::Recv(conn, buffer, size);
                };
                std::string got;
                // Reads up to the end of the head, then the Content-Length bytes after it. Without
                // a whole head it still stores what came and still replies.
                const size_t end = velmora::loopback::ReadHead(got, receive);
                uint64_t length = 0;
                if (end != std::string::npos) {
                    const auto value =
                        velmora::loopback::ParseHead(got.substr(0, end)).Value("Content-Length");
                    if (value) velmora::loopback::ParseLength(*value, &length);
                    velmora::loopback::ReadUntil(got, end + length, receive);
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    last_ = got;
                }
                // The reply says Connection: close and the socket is closed after it, so every
                // request the proxy forwards needs a connection of its own.
                SendAll(conn,
                        "HTTP/1.1 200 OK\r\nContent-Type: application/multipart-formdata\r\n"
                        "Content-Length: " +
                            std::to_string(body().size()) + "\r\nConnection: close\r\n\r\n" +
                            body());
                close(conn);
            }
        });
    }
    ~Upstream() {
        // shutdown wakes the accept blocked on the thread, so the join that follows can return.
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    uint16_t port() const { return port_; }
    std::string last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }

  private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string last_;
};

// The proxy on a thread of its own, every request given `fate`.
class RunningProxy {
  public:
    RunningProxy(uint16_t upstream, Fate fate, uint64_t seed, const std::string& events)
        : proxy_("127.0.0.1:" + std::to_string(upstream), seed, only(fate)) {
        opened_ = proxy_.open(0, events);
        if (opened_) thread_ = std::thread([this] { proxy_.run(); });
    }
    ~RunningProxy() {
        if (!opened_) return;
        proxy_.stop();
        thread_.join();
    }
    bool opened() const { return opened_; }
    uint16_t port() const { return proxy_.port(); }
    // The counts once `requests` have been answered (5 s at most).
    velmora::tools::FaultProxyStats settled(uint64_t requests) {
        // Polls every 10 ms, at most 500 times (5 s). It returns the counts as they stand even if
        // `requests` were never all answered, and the callers' EXPECTs report the shortfall.
        for (int i = 0; i < 500 && proxy_.stats().answered < requests; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return proxy_.stats();
    }

  private:
    static std::vector<unsigned> only(Fate fate) {
        std::vector<unsigned> w(velmora::tools::kFateCount, 0);
        w[static_cast<size_t>(fate)] = 1;
        return w;
    }
    FaultProxy proxy_;
    std::thread thread_;
    bool opened_ = false;
};

// How a connection stands after a read.
enum class After { kOpen, kEnded, kReset, kTimedOut };

// What came back for one request: the raw bytes, the reply they frame and
// how the stream stood afterwards.
struct Got {
    std::string bytes;
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;        // decoded when chunked
    bool complete = false;   // the whole reply as its framing says
    bool lastChunk = false;  // a chunked body's last chunk came
    After after = After::kOpen;
};

// Decodes the chunks of `text`; false while it does not hold the last chunk.
bool dechunk(const std::string& text, std::string* body) {
    // Works on the body bytes after the head. For "3\r\nabc\r\n0\r\n\r\n" the size line ends at 1,
    // so "abc" is taken and `at` becomes 1+2+3+2 = 8. The next size is 0 and "\r\n\r\n" follows
    // it, so the result is true.
    size_t at = 0;
    for (;;) {
        const size_t line = text.find("\r\n", at);
        if (line == std::string::npos) return false;
        const size_t size = std::stoul(text.substr(at, line - at), nullptr, 16);
        // A 0 chunk counts as the last one only once the blank line that ends it has arrived.
        if (size == 0) return text.compare(line, 4, "\r\n\r\n") == 0;
        if (text.size() < line + 2 + size) {
            // A chunk cut short still adds what arrived, so the cut-chunked check can compare that
            // prefix with the gateway's body.
            body->append(text, line + 2, std::string::npos);
            return false;
        }
        body->append(text, line + 2, size);
        at = line + 2 + size + 2;
    }
}

// Reads until the reply is complete or the stream ends.
Got readReply(int fd) {
    Got g;
    char buffer[4096];
    for (;;) {
        // The head is parsed again from the start after every read, so headers and body are
        // cleared before they are refilled.
        const size_t end = velmora::loopback::HeadEnd(g.bytes);
        if (end != std::string::npos) {
            const velmora::loopback::HttpHead head =
                velmora::loopback::ParseHead(g.bytes.substr(0, end));
            std::string reason;
            velmora::loopback::ParseStatusLine(head.startLine, &g.status, &reason);
            g.headers.clear();
            for (const auto& [name, value] : head.Fields()) g.headers[name] = value;
            const std::string rest = g.bytes.substr(end);
            g.body.clear();
            if (g.headers.count("Transfer-Encoding")) {
                g.lastChunk = g.complete = dechunk(rest, &g.body);
            } else if (g.headers.count("Content-Length")) {
                g.body = rest;
                // stod instead of an integer parse, so a Content-Length of 2^31 or more, as
                // kHugeLength sends, is read whole and just leaves the reply incomplete.
                g.complete = rest.size() >= std::stod(g.headers["Content-Length"]);
            } else {
                g.body = rest;
                // With neither framing header, the body ends only at the close. Once a read
                // returns 0, the loop runs one more time and this marks the reply complete before
                // it returns.
                g.complete = g.after == After::kEnded;
            }
        }
        if (g.complete || g.after != After::kOpen) return g;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            g.bytes.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            g.after = After::kEnded;
        } else {
            // EAGAIN or EWOULDBLOCK comes only when the socket has a receive time-out. Any other
            // error counts as the stream's end.
            g.after = errno == ECONNRESET                       ? After::kReset
                      : errno == EAGAIN || errno == EWOULDBLOCK ? After::kTimedOut
                                                                : After::kEnded;
        }
    }
}

// How the stream stands after a reply: a byte more is a fault.
After afterwards(int fd) {
    char byte;
    // Reads one byte past a reply. Data means the stream is still open, and any error other than a
    // reset is taken as a time-out.
    const ssize_t n = recv(fd, &byte, 1, 0);
    if (n > 0) return After::kOpen;
    if (n == 0) return After::kEnded;
    return errno == ECONNRESET ? After::kReset : After::kTimedOut;
}

std::string request(const std::string& label) {
    // The body holds the label, so the forwarded request can be matched by its body as well as by
    // its path.
    const std::string body = "request body for " + label;
    return "POST " + label + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct FateCase {
    Fate fate;
    int status;  // that the answer carries; 0: none
    bool whole;
    // When true, the test sends a second request on the same connection and expects the same
    // status, answered whole.
    bool kept;  // the connection carries the next request
    // What a client must see of it, beyond status, completeness and framing.
    std::function<void(const Got&, const std::string& wholeReply)> check;
};

const std::string kBody = Upstream::body();

// Every fate except kStall, which the test below covers on its own because it never answers.
const FateCase kCases[] = {
    {Fate::kWhole, 200, true, true,
     [](const Got& g, const std::string&) {
         EXPECT_EQ(g.headers.at("Content-Length"), std::to_string(kBody.size()));
         EXPECT_EQ(g.headers.at("Content-Type"), "application/multipart-formdata");
         EXPECT_TRUE(g.body == kBody);
     }},
    {Fate::kSlow, 200, true, true,
     [](const Got& g, const std::string& whole) { EXPECT_TRUE(g.bytes == whole); }},
    {Fate::kChunked, 200, true, true,
     [](const Got& g, const std::string&) {
         EXPECT_EQ(g.headers.count("Content-Length"), 0u);
         EXPECT_TRUE(g.body == kBody);
     }},
    {Fate::kCloseDelimited, 200, true, false,
     [](const Got& g, const std::string&) {
         EXPECT_EQ(g.headers.count("Content-Length") + g.headers.count("Transfer-Encoding"), 0u);
         EXPECT_EQ(g.after, After::kEnded);
         EXPECT_TRUE(g.body == kBody);
     }},
    {Fate::kClosed, 0, false, false,
     [](const Got& g, const std::string&) {
         EXPECT_EQ(g.bytes, "");
         EXPECT_EQ(g.after, After::kEnded);
     }},
    {Fate::kReset, 0, false, false,
     [](const Got& g, const std::string&) {
         EXPECT_EQ(g.bytes, "");
         EXPECT_EQ(g.after, After::kReset);
     }},
    {Fate::kCutHead, 200, false, false,
     [](const Got& g, const std::string& whole) {
         EXPECT_FALSE(g.bytes.empty());
         // The cut falls inside the head: no blank line arrives, and what did come is a prefix of
         // the whole reply.
         EXPECT_EQ(g.bytes.find("\r\n\r\n"), std::string::npos) << g.bytes;
         EXPECT_EQ(whole.compare(0, g.bytes.size(), g.bytes), 0) << g.bytes;
         EXPECT_EQ(g.after, After::kEnded);
     }},
    {Fate::kCutBody, 200, false, false,
     [](const Got& g, const std::string&) {
         EXPECT_EQ(g.headers.at("Content-Length"), std::to_string(kBody.size()));
         EXPECT_LT(g.body.size(), kBody.size());
         EXPECT_EQ(kBody.compare(0, g.body.size(), g.body), 0);
         EXPECT_EQ(g.after, After::kEnded);
     }},
    {Fate::kCutChunked, 200, false, false,
     [](const Got& g, const std::string&) {
         EXPECT_EQ(g.headers.at("Transfer-Encoding"), "chunked");
         EXPECT_FALSE(g.lastChunk);
         EXPECT_EQ(kBody.compare(0, g.body.size(), g.body), 0);
         EXPECT_EQ(g.after, After::kEnded);
     }},
    {Fate::kStatus500, 500, true, true, nullptr},
    {Fate::kStatus302, 302, true, true,
     [](const Got& g, const std::string&) { EXPECT_EQ(g.headers.count("Location"), 1u); }},
    {Fate::kStatus404, 404, true, true, nullptr},
    {Fate::kHtml200, 200, true, true,
     [](const Got& g, const std::string&) {
         EXPECT_EQ(g.headers.at("Content-Type").rfind("text/html", 0), 0u);
         EXPECT_NE(g.body.find("<html>"), std::string::npos);
     }},
    {Fate::kGarbage200, 200, true, true,
     [](const Got& g, const std::string&) {
         EXPECT_EQ(g.headers.at("Content-Length"), std::to_string(g.body.size()));
         EXPECT_FALSE(g.body == kBody);
     }},
    {Fate::kHugeLength, 200, false, false,
     [](const Got& g, const std::string&) {
         // 2^31. The header claims at least that much, while the gateway's 300 bytes are all that
         // follow before the close.
         EXPECT_GE(std::stod(g.headers.at("Content-Length")), 2147483648.0);
         EXPECT_TRUE(g.body == kBody);
         EXPECT_EQ(g.after, After::kEnded);
     }},
    {Fate::kIdleClose, 200, true, false,
     [](const Got& g, const std::string& whole) { EXPECT_TRUE(g.bytes == whole); }},
    {Fate::kIdleReset, 200, true, false,
     [](const Got& g, const std::string& whole) { EXPECT_TRUE(g.bytes == whole); }},
};

// Each fate gives the client what it claims, on a few seeds (the cut points
// and pieces vary with them), passes the request on when it answers with
// the gateway's reply, and counts as a whole 200 reply exactly when it is one.
TEST(FaultProxyTest, EachFateGivesWhatItClaims) {
    // Fates that reset or close make later writes fail. Ignoring SIGPIPE turns those into errors
    // instead of killing the test process.
    std::signal(SIGPIPE, SIG_IGN);
    Upstream upstream;
    std::string wholeReply;  // what the fate "whole" sends
    {
        // Captures the whole fate's reply once, as the reference for the slow, cut-head and idle
        // cases. It also checks the forwarded request: the same method and path, a Connection:
        // close header and the body unchanged.
        RunningProxy proxy(upstream.port(), Fate::kWhole, 1, "");
        ASSERT_TRUE(proxy.opened());
        const int fd = ConnectLoopback(proxy.port());
        ASSERT_TRUE(SendAll(fd, request("/first")));
        wholeReply = readReply(fd).bytes;
        close(fd);
        const std::string forwarded = upstream.last();
        EXPECT_EQ(forwarded.rfind("POST /first HTTP/1.1\r\n", 0), 0u) << forwarded;
        EXPECT_NE(forwarded.find("\r\nConnection: close\r\n"), std::string::npos) << forwarded;
        EXPECT_NE(forwarded.find("\r\n\r\nrequest body for /first"), std::string::npos);
    }
    const std::string events = testing::TempDir() + "fault_proxy_events.txt";
    for (const FateCase& c : kCases) {
        // Eight seeds per fate, because the cut points and piece sizes depend on the seed.
        for (uint64_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(std::string(velmora::tools::fateName(c.fate)) + " seed " +
                         std::to_string(seed));
            // Removed first so that the log starts with this run's lines.
            std::remove(events.c_str());
            RunningProxy proxy(upstream.port(), c.fate, seed, events);
            ASSERT_TRUE(proxy.opened());
            const int fd = ConnectLoopback(proxy.port());
            ASSERT_GE(fd, 0);
            const std::string label = "/soak-" + std::to_string(seed);
            ASSERT_TRUE(SendAll(fd, request(label)));
            Got g = readReply(fd);
            // Status is checked only when a whole head arrived. Closed, reset and cut-head answers
            // carry none to parse.
            if (g.bytes.find("\r\n\r\n") != std::string::npos) {
                EXPECT_EQ(g.status, c.status);
            }
            EXPECT_EQ(g.complete, c.whole) << g.bytes;
            if (c.check) c.check(g, wholeReply);
            uint64_t requests = 1;
            if (c.kept) {
                EXPECT_EQ(g.after, After::kOpen);
                ASSERT_TRUE(SendAll(fd, request(label)));
                Got again = readReply(fd);
                EXPECT_EQ(again.status, c.status);
                EXPECT_TRUE(again.complete);
                requests = 2;
            } else if (c.fate == Fate::kIdleClose) {
                EXPECT_EQ(afterwards(fd), After::kEnded);
            } else if (c.fate == Fate::kIdleReset) {
                // Reset once used again, the next request unanswered.
                EXPECT_EQ(g.after, After::kOpen);
                ASSERT_TRUE(SendAll(fd, request(label)));
                EXPECT_EQ(afterwards(fd), After::kReset);
            }
            close(fd);
            const auto stats = proxy.settled(requests);
            EXPECT_EQ(stats.requests, requests);
            EXPECT_EQ(stats.fates[static_cast<size_t>(c.fate)], requests);
            // whole200 counts only replies that are both whole and 200, which is what a client may
            // count as success.
            EXPECT_EQ(stats.whole200, c.whole && c.status == 200 ? requests : 0);
            EXPECT_EQ(stats.gatewayErrors, 0u);
            const std::string endLine = "end 1 " + label + " " + velmora::tools::fateName(c.fate) +
                                        " " + std::to_string(c.status) + " " +
                                        (c.whole ? "1" : "0");
            // Only the log's start is checked, the begin and end lines of request 1. For kept
            // cases the second request's lines follow them.
            EXPECT_EQ(readFile(events).rfind("begin 1 " + label + "\n" + endLine + "\n", 0), 0u)
                << readFile(events);
        }
    }
}

// A stalled request gets nothing, however long the client waits, and ends
// when the client gives up.
TEST(FaultProxyTest, StallAnswersNothingUntilTheClientGivesUp) {
    Upstream upstream;
    RunningProxy proxy(upstream.port(), Fate::kStall, 1, "");
    ASSERT_TRUE(proxy.opened());
    // Passes the extra argument that the EAGAIN branch of afterwards relies on: the read below has
    // to end with a time-out instead of waiting forever.
    const int fd = ConnectLoopback(proxy.port(), 1);
    ASSERT_TRUE(SendAll(fd, request("/stall")));
    EXPECT_EQ(afterwards(fd), After::kTimedOut);
    // Zero requests: settled returns at once, and the stalled request must not yet count as
    // answered.
    EXPECT_EQ(proxy.settled(0).answered, 0u);
    // Half-closing the write side is the client giving up. Only after that does the stall count as
    // answered, and never as a whole 200.
    shutdown(fd, SHUT_WR);
    const auto stats = proxy.settled(1);
    EXPECT_EQ(stats.answered, 1u);
    EXPECT_EQ(stats.whole200, 0u);
    close(fd);
}

// The gateway gone: a 502, counted apart from the fates.
TEST(FaultProxyTest, AnswersBadGatewayWhenTheGatewayIsGone) {
    uint16_t unused = 0;
    // Takes a free port and closes its listener, so connecting to that port should be refused and
    // the proxy cannot reach the gateway.
    close(ListenLoopback(&unused));
    RunningProxy proxy(unused, Fate::kWhole, 1, "");
    ASSERT_TRUE(proxy.opened());
    const int fd = ConnectLoopback(proxy.port());
    ASSERT_TRUE(SendAll(fd, request("/gone")));
    const Got g = readReply(fd);
    EXPECT_EQ(g.status, 502);
    close(fd);
    const auto stats = proxy.settled(1);
    EXPECT_EQ(stats.gatewayErrors, 1u);
    EXPECT_EQ(stats.whole200, 0u);
}

// A run replays: the same seed draws the same fates; the weights hold, and
// a fate of weight 0 is never drawn.
TEST(FaultProxyTest, DrawsFatesBySeedAndWeight) {
    std::vector<unsigned> weights = velmora::tools::defaultWeights();
    std::string error;
    // Only whole (3) and stall (1) keep weight, so stall should be drawn in 1 of 4 draws: 10000 of
    // 40000, within 400.
    ASSERT_TRUE(velmora::tools::applyWeights("all=0,whole=3,stall=1", &weights, &error)) << error;
    size_t stalls = 0, differs = 0;
    constexpr uint64_t kDraws = 40000;
    for (uint64_t n = 1; n <= kDraws; ++n) {
        const Fate f = velmora::tools::drawFate(7, n, weights);
        ASSERT_TRUE(f == Fate::kWhole || f == Fate::kStall) << static_cast<int>(f);
        // The same seed and request number must give the same fate every time.
        EXPECT_EQ(f, velmora::tools::drawFate(7, n, weights));
        stalls += f == Fate::kStall;
        differs += f != velmora::tools::drawFate(8, n, weights);
    }
    EXPECT_NEAR(static_cast<double>(stalls) / kDraws, 0.25, 0.01);
    // With independent draws, seeds 7 and 8 differ with probability 2 × 0.25 × 0.75 = 0.375, about
    // 15000 of 40000. The bound asks for more than 10000.
    EXPECT_GT(differs, kDraws / 4);
}

TEST(FaultProxyTest, RefusesWeightsThatAreNot) {
    std::vector<unsigned> weights = velmora::tools::defaultWeights();
    std::string error;
    // No "=", an empty weight, a negative, a non-number, an unknown name and a weight above the
    // limit: each must fail and set the error.
    for (const char* list : {"whole", "whole=", "whole=-1", "whole=x", "nosuch=1", "all=1000001"}) {
        EXPECT_FALSE(velmora::tools::applyWeights(list, &weights, &error)) << list;
        EXPECT_FALSE(error.empty()) << list;
    }
    EXPECT_TRUE(velmora::tools::applyWeights("cut-chunked=0,cut-head=0", &weights, &error));
    EXPECT_EQ(weights[static_cast<size_t>(Fate::kCutChunked)], 0u);
    // Only the fates that are named change, and whole keeps its default weight.
    EXPECT_EQ(weights[static_cast<size_t>(Fate::kWhole)], velmora::tools::defaultWeights()[0]);
    FaultProxy none("127.0.0.1:1", 1, std::vector<unsigned>(velmora::tools::kFateCount, 0));
    // All weights 0: open must fail, since no fate could be drawn.
    EXPECT_FALSE(none.open(0));
}

}  // namespace
