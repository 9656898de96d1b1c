// An HTTP server on 127.0.0.1 for tests, running on a thread of the test
// process. It answers each request with the next scripted reply (or the
// default one) and records exactly what it received. It closes each
// connection after its reply, or, with keep-alive, keeps it for the next
// request as long as the client and the reply allow. An OPTIONS request, with
// which a client opens its connection ahead of its requests, is answered with
// 204 as the local gateway answers it (or with SetOptionsReply's answer), and
// noted apart: it is none of the received requests and takes no scripted
// reply.
#ifndef VELMORA_NETWORK_TESTING_LOOPBACK_SERVER_H_
#define VELMORA_NETWORK_TESTING_LOOPBACK_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/loopback/loopback_socket.h"

namespace velmora::testing {

struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::string> headers;  // "Name: value" lines, sent in this order
    std::string body;
    // When non-zero, this many bytes of PatternByte(0), PatternByte(1), ...
    // are sent as the body instead of `body`, generated as they go out
    // (UINT64_MAX without Content-Length: a body without end, sent until
    // the peer leaves).
    uint64_t generatedBodySize = 0;
    // When non-zero, a generated body goes out one byte at a time, this many
    // milliseconds apart.
    uint32_t trickleMs = 0;
    bool sendContentLength = true;
    int64_t announcedLength = -1;  // Content-Length to announce; -1: the real length
    int64_t closeAfter = -1;       // close after this many body bytes; -1: send all
    bool reset = false;            // abort the connection (RST) instead of closing it
    uint32_t delayMs = 0;          // wait before answering
    bool silent = false;           // never answer; hold the connection until the peer leaves
    int64_t holdAfter = -1;        // after this many body bytes, hold like a silent reply
    bool held = false;             // answer only once ReleaseHeld is called
    bool hangUp = false;           // close the connection without a byte of answer
    // When non-empty: these bytes are the whole answer, head and body as
    // they stand (a head cut short, chunks, no status line), and the
    // connection is closed after them.
    std::string raw;
    // Answer as soon as the request's head is in, without reading its body
    // (the body is left unread; with `reset`, the connection is reset once
    // the answer had a moment to arrive).
    bool early = false;

    static Reply WithBody(std::string text) {
        Reply r;
        r.body = std::move(text);
        return r;
    }
    static Reply Generated(uint64_t size) {
        Reply r;
        r.generatedBodySize = size;
        return r;
    }
    static Reply Raw(std::string bytes) {
        Reply r;
        r.raw = std::move(bytes);
        return r;
    }
    static Reply Silent() {
        Reply r;
        r.silent = true;
        return r;
    }
};

struct ReceivedRequest {
    std::string requestLine;               // without CR LF
    std::vector<std::string> headerLines;  // without CR LF, in the order received
    std::string body;
    size_t connection = 0;  // which connection it came on: 1 for the first accepted
};

class LoopbackServer {
  public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" + path
    std::string Url(const std::string& path = "/") const;

    void SetDefaultReply(Reply reply);
    // Computes the reply to each request that has no scripted reply waiting
    // (instead of the default one). Runs on the server's thread.
    void SetResponder(std::function<Reply(const ReceivedRequest&)> responder);
    // Replies used before the default one, one per request, oldest first.
    void PushReply(Reply reply);
    // Answers every OPTIONS request with `reply` instead of 204, each on a
    // thread of its own and on a connection closed after it: an answer that
    // stalls, trickles or never ends holds up no other connection.
    void SetOptionsReply(Reply reply);

    // Keeps a connection after a reply for the next request, unless the
    // request says "Connection: close" or the reply ends the connection
    // (silent, held after part of the body, cut short, reset). Off: every
    // reply says "Connection: close" and the connection is closed after it.
    void SetKeepAlive(bool keep) { keepAlive_ = keep; }
    // Closes every kept connection that waits for its next request, as a
    // server's idle time-out does (reset: with RST instead), and returns once
    // they are closed.
    void CloseIdleConnections(bool reset = false);

    std::vector<ReceivedRequest> Received() const;
    // The connection of each OPTIONS request answered so far, in order.
    std::vector<size_t> OptionsConnections() const;
    // Connections accepted so far.
    size_t ConnectionCount() const { return connections_.load(); }
    // Connections closed so far, by either side.
    size_t ClosedCount() const { return closed_.load(); }
    // Waits until n requests have been received completely.
    bool WaitForRequests(size_t n, uint32_t timeoutMs) const;

    // Lets held replies (Reply::held) go out, now and from now on.
    void ReleaseHeld() { released_ = true; }

    // Closes the listener and any connection in progress and joins the thread.
    void Stop();

    static uint8_t PatternByte(uint64_t index) {
        return static_cast<uint8_t>((index * 31 + (index >> 8)) & 0xFF);
    }

  private:
    struct Connection {
        loopback::Socket socket;
        size_t number;
    };

    void Run();
    // Serves one request; true when the connection stays for the next one.
    bool Serve(const Connection& connection);
    // headOnly: returns once the head is in, leaving the body unread.
    bool ReadRequest(loopback::Socket connection, ReceivedRequest* request, bool headOnly = false);
    // True when the connection stays open after the reply.
    bool Answer(loopback::Socket connection, const Reply& reply, bool keep);
    bool Sleep(uint32_t ms);
    void Hold(loopback::Socket connection);
    void CloseConnection(loopback::Socket connection, bool reset);

    loopback::Socket listener_ = loopback::kInvalid;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> released_{false};
    std::atomic<size_t> connections_{0};
    std::atomic<size_t> closed_{0};
    std::atomic<bool> keepAlive_{false};
    int closeIdle_ = 0;  // under mutex_: 1 close, 2 reset the kept connections
    mutable std::mutex mutex_;
    mutable std::condition_variable received_changed_;
    Reply default_reply_;
    std::function<Reply(const ReceivedRequest&)> responder_;
    std::deque<Reply> replies_;
    std::vector<ReceivedRequest> received_;
    std::vector<size_t> options_;
    std::optional<Reply> optionsReply_;
    std::vector<std::thread> optionsThreads_;  // the server's thread's only
    std::thread thread_;
};

}  // namespace velmora::testing

#endif  // VELMORA_NETWORK_TESTING_LOOPBACK_SERVER_H_
