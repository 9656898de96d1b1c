#include "network/testing/loopback_server.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace velmora::testing {

namespace {

constexpr int kPollMs = 20;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

LoopbackServer::LoopbackServer() {
    listener_ = sock::ListenLoopback(&port_);
    if (listener_ == sock::kInvalid) throw std::runtime_error("loopback server: cannot listen");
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
    return received_changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return received_.size() >= n; });
}

void LoopbackServer::Stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    for (std::thread& t : optionsThreads_) t.join();
    optionsThreads_.clear();
    sock::Close(listener_, false);
    listener_ = sock::kInvalid;
}

bool LoopbackServer::Sleep(uint32_t ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(ms, 5)));
    }
    return !stopping_;
}

void LoopbackServer::CloseIdleConnections(bool reset) {
    std::unique_lock<std::mutex> lock(mutex_);
    closeIdle_ = reset ? 2 : 1;
    received_changed_.wait(lock, [&] { return closeIdle_ == 0 || stopping_; });
}

void LoopbackServer::CloseConnection(sock::handle connection, bool reset) {
    sock::Close(connection, reset);
    ++closed_;
}

void LoopbackServer::Run() {
    // The kept connections, waiting for their next request.
    std::vector<Connection> kept;
    std::vector<sock::handle> waiting;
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
        waiting.assign(1, listener_);
        for (const Connection& c : kept) waiting.push_back(c.socket);
        const int ready = sock::WaitAnyReadable(waiting.data(), waiting.size(), kPollMs);
        if (ready < 0) continue;
        Connection connection{};
        if (ready == 0) {
            connection.socket = sock::Accept(listener_);
            if (connection.socket == sock::kInvalid) continue;
            connection.number = ++connections_;
        } else {
            connection = kept[static_cast<size_t>(ready - 1)];
            kept.erase(kept.begin() + (ready - 1));
        }
        if (Serve(connection)) kept.push_back(connection);
    }
    for (const Connection& c : kept) CloseConnection(c.socket, false);
    std::lock_guard<std::mutex> lock(mutex_);
    received_changed_.notify_all();  // a CloseIdleConnections still waiting
}

bool LoopbackServer::ReadRequest(sock::handle connection, ReceivedRequest* request, bool headOnly) {
    std::string data;
    size_t headerEnd = std::string::npos;
    char buffer[16384];
    auto receive = [&]() -> bool {
        for (;;) {
            if (stopping_) return false;
            int ready = sock::WaitReadable(connection, kPollMs);
            if (ready < 0) return false;
            if (ready == 0) continue;
            long got = sock::Recv(connection, buffer, sizeof(buffer));
            if (got <= 0) return false;
            data.append(buffer, static_cast<size_t>(got));
            return true;
        }
    };
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos)
        if (!receive()) return false;

    size_t lineStart = 0;
    uint64_t contentLength = 0;
    bool first = true;
    while (lineStart < headerEnd) {
        size_t lineEnd = data.find("\r\n", lineStart);
        std::string line = data.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (first) {
            request->requestLine = line;
            first = false;
            continue;
        }
        request->headerLines.push_back(line);
        std::string lower = Lower(line);
        if (lower.rfind("content-length:", 0) == 0)
            contentLength = std::strtoull(line.c_str() + 15, nullptr, 10);
        if (lower.rfind("expect:", 0) == 0 && lower.find("100-continue") != std::string::npos) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            sock::SendAll(connection, kContinue, sizeof(kContinue) - 1);
        }
    }
    const size_t bodyStart = headerEnd + 4;
    if (headOnly) {
        request->body = data.substr(bodyStart);
        return true;
    }
    while (data.size() - bodyStart < contentLength)
        if (!receive()) return false;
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
        early = !replies_.empty() && replies_.front().early;
    }
    if (!ReadRequest(connection.socket, &request, early)) {
        // The client closed it, or sent no whole request.
        CloseConnection(connection.socket, false);
        return false;
    }
    bool keep = keepAlive_;
    for (const std::string& line : request.headerLines)
        if (Lower(line) == "connection: close") keep = false;
    if (request.requestLine.rfind("OPTIONS ", 0) == 0) {
        std::optional<Reply> scripted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            options_.push_back(connection.number);
            scripted = optionsReply_;
        }
        if (scripted) {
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
    received_changed_.notify_all();
    return Answer(connection.socket, reply, keep);
}

void LoopbackServer::Hold(sock::handle connection) {
    // Hold the connection open until the peer gives up or the server stops.
    char sink[4096];
    while (!stopping_) {
        int ready = sock::WaitReadable(connection, kPollMs);
        if (ready < 0) break;
        if (ready > 0 && sock::Recv(connection, sink, sizeof(sink)) <= 0) break;
    }
    CloseConnection(connection, false);
}

bool LoopbackServer::Answer(sock::handle connection, const Reply& reply, bool keep) {
    if (reply.silent) {
        Hold(connection);
        return false;
    }
    if (reply.hangUp) {
        CloseConnection(connection, false);
        return false;
    }
    if (!reply.raw.empty()) {
        sock::SendAll(connection, reply.raw.data(), reply.raw.size());
        // Let the bytes leave before the connection goes.
        Sleep(20);
        sock::ShutdownSend(connection);
        CloseConnection(connection, false);
        return false;
    }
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
    if (reply.sendContentLength)
        head +=
            "Content-Length: " +
            std::to_string(reply.announcedLength >= 0 ? static_cast<uint64_t>(reply.announcedLength)
                                                      : bodySize) +
            "\r\n";
    head += "\r\n";
    bool ok = sock::SendAll(connection, head.data(), head.size());

    const int64_t stopAfter = reply.holdAfter >= 0 ? reply.holdAfter : reply.closeAfter;
    const uint64_t toSend =
        stopAfter >= 0 ? std::min<uint64_t>(bodySize, static_cast<uint64_t>(stopAfter)) : bodySize;
    if (reply.generatedBodySize > 0) {
        std::string chunk;
        for (uint64_t sent = 0; ok && sent < toSend && !stopping_;) {
            if (reply.trickleMs > 0 && sent > 0 && !Sleep(reply.trickleMs)) break;
            const uint64_t n = std::min<uint64_t>(toSend - sent, reply.trickleMs > 0 ? 1 : 65536);
            chunk.resize(static_cast<size_t>(n));
            for (uint64_t i = 0; i < n; ++i)
                chunk[static_cast<size_t>(i)] = static_cast<char>(PatternByte(sent + i));
            ok = sock::SendAll(connection, chunk.data(), chunk.size());
            sent += n;
        }
    } else if (ok && toSend > 0) {
        ok = sock::SendAll(connection, reply.body.data(), static_cast<size_t>(toSend));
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
    sock::ShutdownSend(connection);
    CloseConnection(connection, false);
    return false;
}

}  // namespace velmora::testing
