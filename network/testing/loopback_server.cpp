/*
 * Runs a scripted HTTP/1.1 server for tests on one thread, which polls the listener and the kept
 * connections together. Run hands each ready socket to Serve. Serve reads one request, records it,
 * picks its reply (queued first, then the responder, then the default) and has Answer write it as
 * scripted; Answer reports whether the connection may be kept. Test threads reach the thread's
 * state only through mutex_, the atomics and received_changed_. The thread's sleeps and reads poll
 * stopping_ so that Stop can join it.
 */
#include "network/testing/loopback_server.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "tools/loopback/http_head.h"

namespace velmora::testing {

namespace {

// Poll step of the server's waits, so stopping_ is noticed within about this many milliseconds.
constexpr int kPollMs = 20;

}  // namespace

LoopbackServer::LoopbackServer() {
    listener_ = loopback::ListenLoopback(&port_);
    if (listener_ == loopback::kInvalid) throw std::runtime_error("loopback server: cannot listen");
    thread_ = std::thread([this] { Run(); });
}

LoopbackServer::~LoopbackServer() {
    Stop();
}

std::string LoopbackServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::SetDefaultReply(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_reply_ = std::move(reply);
}

void LoopbackServer::PushReply(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(std::move(reply));
}

void LoopbackServer::SetOptionsReply(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    optionsReply_ = std::move(reply);
}

std::vector<ReceivedRequest> LoopbackServer::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<size_t> LoopbackServer::OptionsConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_;
}

bool LoopbackServer::WaitForRequests(size_t n, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false if fewer than n requests were recorded when the time-out ran out.
    return received_changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return received_.size() >= n; });
}

void LoopbackServer::Stop() {
    // A second Stop, or the destructor after Stop, finds the thread already joined and does
    // nothing.
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    // Joined only after the server thread, the only thread that adds to optionsThreads_.
    for (std::thread& t : optionsThreads_) t.join();
    optionsThreads_.clear();
    loopback::Close(listener_, false);
    listener_ = loopback::kInvalid;
}

bool LoopbackServer::Sleep(uint32_t ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_) return false;
        // Sleeps in steps of at most 5 ms, so a stop cuts the wait short; false tells the caller
        // to give up.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(ms, 5)));
    }
    return !stopping_;
}

void LoopbackServer::CloseIdleConnections(bool reset) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Run sees the flag on its next round, closes the kept connections, clears the flag and
    // notifies. Run's exit also notifies, which ends this wait when the server stops.
    closeIdle_ = reset ? 2 : 1;
    received_changed_.wait(lock, [&] { return closeIdle_ == 0 || stopping_; });
}

void LoopbackServer::CloseConnection(loopback::Socket connection, bool reset) {
    loopback::Close(connection, reset);
    ++closed_;
}

void LoopbackServer::Run() {
    // The kept connections, waiting for their next request.
    std::vector<Connection> kept;
    std::vector<loopback::Socket> waiting;
    while (!stopping_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closeIdle_ != 0) {
                for (const Connection& c : kept) CloseConnection(c.socket, closeIdle_ == 2);
                kept.clear();
                closeIdle_ = 0;
                received_changed_.notify_all();
            }
        }
        // Slot 0 is always the listener, so a kept connection's index in waiting is its index in
        // kept plus one.
        waiting.assign(1, listener_);
        for (const Connection& c : kept) waiting.push_back(c.socket);
        const int ready = loopback::WaitAnyReadable(waiting.data(), waiting.size(), kPollMs);
        // A negative result serves nothing; the loop goes round to check stopping_ and closeIdle_
        // again.
        if (ready < 0) continue;
        Connection connection{};
        if (ready == 0) {
            connection.socket = loopback::Accept(listener_);
            if (connection.socket == loopback::kInvalid) continue;
            connection.number = ++connections_;
        } else {
            // The connection leaves kept while it is served; Serve's result decides whether it
            // comes back.
            connection = kept[static_cast<size_t>(ready - 1)];
            kept.erase(kept.begin() + (ready - 1));
        }
        if (Serve(connection)) kept.push_back(connection);
    }
    for (const Connection& c : kept) CloseConnection(c.socket, false);
    std::lock_guard<std::mutex> lock(mutex_);
    received_changed_.notify_all();  // a CloseIdleConnections still waiting
}

bool LoopbackServer::ReadRequest(loopback::Socket connection, ReceivedRequest* request,
                                 bool headOnly) {
    const loopback::Receive receive = [&](char* buffer, size_t size) -> long {
        for (;;) {
            // Each receive polls in kPollMs steps and gives -1 once stopping_ is set, so a read
            // never keeps the thread past a stop.
            if (stopping_) return -1;
            const int ready = loopback::WaitReadable(connection, kPollMs);
            if (ready < 0) return -1;
            if (ready > 0) return loopback::Recv(connection, buffer, size);
        }
    };
    std::string data;
    const size_t bodyStart = loopback::ReadHead(data, receive);
    if (bodyStart == std::string::npos) return false;
    const loopback::HttpHead head =
        loopback::ParseHead(std::string_view(data).substr(0, bodyStart));
    request->requestLine = head.startLine;
    request->headerLines = head.lines;
    // The interim 100 Continue goes out before the body is read, since a client that sent Expect
    // may hold its body back until it arrives.
    if (head.Holds("Expect", "100-continue")) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        loopback::SendAll(connection, kContinue, sizeof(kContinue) - 1);
    }
    if (headOnly) {
        request->body = data.substr(bodyStart);
        return true;
    }
    uint64_t contentLength = 0;
    // With no Content-Length the length stays 0 and no body is read.
    if (const auto value = head.Value("Content-Length"))
        loopback::ParseLength(*value, &contentLength);
    if (!loopback::ReadUntil(data, bodyStart + static_cast<size_t>(contentLength), receive))
        return false;
    request->body = data.substr(bodyStart, static_cast<size_t>(contentLength));
    return true;
}

void LoopbackServer::SetResponder(std::function<Reply(const ReceivedRequest&)> responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
}

bool LoopbackServer::Serve(const Connection& connection) {
    ReceivedRequest request;
    request.connection = connection.number;
    bool early = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only peeks: the reply stays queued until it is picked below. An early reply must be
        // known before reading, so that the body is left unread.
        early = !replies_.empty() && replies_.front().early;
    }
    if (!ReadRequest(connection.socket, &request, early)) {
        // The client closed it, or sent no whole request.
        CloseConnection(connection.socket, false);
        return false;
    }
    loopback::HttpHead head;
    head.lines = request.headerLines;
    // Keep-alive needs the server setting and a request without Connection: close; Answer may
    // still refuse it.
    const bool keep = keepAlive_ && !head.Holds("Connection", "close");
    if (request.requestLine.rfind("OPTIONS ", 0) == 0) {
        std::optional<Reply> scripted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            options_.push_back(connection.number);
            scripted = optionsReply_;
        }
        if (scripted) {
            // A scripted OPTIONS answer runs on its own thread with keep false, so a stalling
            // answer holds up nothing. Serve gives the socket to that thread and returns false, so
            // Run neither keeps it nor closes it.
            optionsThreads_.emplace_back([this, socket = connection.socket, reply = *scripted] {
                Answer(socket, reply, false);
            });
            return false;
        }
        Reply noContent;
        noContent.status = 204;
        noContent.reason = "No Content";
        noContent.sendContentLength = false;
        return Answer(connection.socket, noContent, keep);
    }
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The responder is called with mutex_ held, so it must not call this server's methods that
        // lock mutex_.
        if (!replies_.empty()) {
            reply = std::move(replies_.front());
            replies_.pop_front();
        } else if (responder_) {
            reply = responder_(request);
        } else {
            reply = default_reply_;
        }
        received_.push_back(std::move(request));
    }
    // Wakes WaitForRequests once the request is recorded, before the reply goes out.
    received_changed_.notify_all();
    return Answer(connection.socket, reply, keep);
}

void LoopbackServer::Hold(loopback::Socket connection) {
    // Hold the connection open until the peer gives up or the server stops.
    char sink[4096];
    while (!stopping_) {
        int ready = loopback::WaitReadable(connection, kPollMs);
        if (ready < 0) break;
        if (ready > 0 && loopback::Recv(connection, sink, sizeof(sink)) <= 0) break;
    }
    CloseConnection(connection, false);
}

bool LoopbackServer::Answer(loopback::Socket connection, const Reply& reply, bool keep) {
    // The checks run in order: silent, hangUp, raw, held, then delay. A reply that sets several of
    // these gets the first one's behaviour.
    if (reply.silent) {
        Hold(connection);
        return false;
    }
    if (reply.hangUp) {
        CloseConnection(connection, false);
        return false;
    }
    if (!reply.raw.empty()) {
        loopback::SendAll(connection, reply.raw.data(), reply.raw.size());
        // Let the bytes leave before the connection goes.
        Sleep(20);
        loopback::ShutdownSend(connection);
        CloseConnection(connection, false);
        return false;
    }
    // Waits for ReleaseHeld; a stop closes the connection unanswered.
    while (reply.held && !released_) {
        if (!Sleep(kPollMs)) {
            CloseConnection(connection, false);
            return false;
        }
    }
    if (reply.delayMs > 0 && !Sleep(reply.delayMs)) {
        CloseConnection(connection, false);
        return false;
    }
    // Only a reply that goes out whole can leave the connection usable.
    keep = keep && reply.closeAfter < 0 && reply.holdAfter < 0 && !reply.reset;

    const uint64_t bodySize =
        reply.generatedBodySize > 0 ? reply.generatedBodySize : reply.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& line : reply.headers) head += line + "\r\n";
    // A connection closed after its reply says so, which keeps the client
    // from pooling it (Wine's WinInet otherwise may reuse it).
    if (!keep) head += "Connection: close\r\n";
    // announcedLength overrides the real size: body "hello" with announcedLength 10 announces 10
    // while only 5 bytes follow.
    if (reply.sendContentLength)
        head +=
            "Content-Length: " +
            std::to_string(reply.announcedLength >= 0 ? static_cast<uint64_t>(reply.announcedLength)
                                                      : bodySize) +
            "\r\n";
    head += "\r\n";
    bool ok = loopback::SendAll(connection, head.data(), head.size());

    // holdAfter wins over closeAfter. Example: a 1000-byte body with closeAfter 300 sends 300
    // bytes and then closes; with no limit, all 1000 go out.
    const int64_t stopAfter = reply.holdAfter >= 0 ? reply.holdAfter : reply.closeAfter;
    const uint64_t toSend =
        stopAfter >= 0 ? std::min<uint64_t>(bodySize, static_cast<uint64_t>(stopAfter)) : bodySize;
    if (reply.generatedBodySize > 0) {
        std::string chunk;
        for (uint64_t sent = 0; ok && sent < toSend && !stopping_;) {
            // Trickling waits between bytes, never before the first; a stop during the wait ends
            // the body early.
            if (reply.trickleMs > 0 && sent > 0 && !Sleep(reply.trickleMs)) break;
            // Chunks are 64 KiB, or single bytes when trickling. An endless generated body goes on
            // until a send fails or the server stops.
            const uint64_t n = std::min<uint64_t>(toSend - sent, reply.trickleMs > 0 ? 1 : 65536);
            chunk.resize(static_cast<size_t>(n));
            for (uint64_t i = 0; i < n; ++i)
                chunk[static_cast<size_t>(i)] = static_cast<char>(PatternByte(sent + i));
            ok = loopback::SendAll(connection, chunk.data(), chunk.size());
            sent += n;
        }
    } else if (ok && toSend > 0) {
        ok = loopback::SendAll(connection, reply.body.data(), static_cast<size_t>(toSend));
    }
    if (reply.holdAfter >= 0) {
        Hold(connection);
        return false;
    }
    if (reply.reset) {
        // Give the bytes sent so far a moment to leave (and, for an early
        // answer, to be read) before the abort.
        Sleep(reply.early ? 300 : 50);
        CloseConnection(connection, true);
        return false;
    }
    if (keep && ok) return true;
    // A reply that is not kept, or whose send failed, ends with the send side shut down and the
    // socket closed.
    loopback::ShutdownSend(connection);
    CloseConnection(connection, false);
    return false;
}

}  // namespace velmora::testing
