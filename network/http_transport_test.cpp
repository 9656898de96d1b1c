#include "network/http_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "common/testing/under_wine.h"
#include "network/testing/loopback_server.h"
#include "network/testing/recording_sink.h"
#include "network/testing/tls_gateways.h"
#include "network/wide_text.h"
#include "tools/loopback/loopback_socket.h"

namespace {

using tools::network::HttpTransport;
using tools::network::MakeHttpTransport;
using tools::network::Utf8ToWide;
using velmora::testing::LoopbackServer;
using velmora::testing::ReceivedRequest;
using velmora::testing::RecordingSink;
using velmora::testing::Reply;
using velmora::testing::ScopedTrustedCa;
using velmora::testing::TlsGateways;

// Printable, NUL-free bytes, so that the error text can hold a chunk.
std::string Letters(size_t n, size_t from = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (from + i) % 26);
    return s;
}

std::string LowerCase(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The header lines whose name is `name` (any case), in the order received.
std::vector<std::string> Named(const ReceivedRequest& r, const std::string& name) {
    std::vector<std::string> out;
    const std::string prefix = LowerCase(name) + ":";
    for (const auto& line : r.headerLines)
        if (LowerCase(line).rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

std::string Utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

size_t IndexOf(const ReceivedRequest& r, const std::string& line) {
    for (size_t i = 0; i < r.headerLines.size(); ++i)
        if (r.headerLines[i] == line) return i;
    return static_cast<size_t>(-1);
}

class HttpTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        http_->state().sink = &sink_;
        http_->SetPieceObserverForTesting([this](uint32_t n) { pieces_.push_back(n); });
    }

    // Runs one request the way the worker does, ending it after it.
    bool Run(const std::string& url, const std::string& headers = "",
             const std::string* body = nullptr, const char* verb = "") {
        bool ok = http_->Request(url, headers,
                                 body ? reinterpret_cast<const uint8_t*>(body->data()) : nullptr,
                                 body ? static_cast<int32_t>(body->size()) : 0, verb);
        http_->EndRequest();
        return ok;
    }

    bool Post(const std::string& body = "x") { return Run(server_.Url("/p"), "", &body); }

    LoopbackServer server_;
    std::unique_ptr<HttpTransport> http_ = MakeHttpTransport();
    RecordingSink sink_;
    std::vector<uint32_t> pieces_;
};

// --- responses ---------------------------------------------------------------

struct ResponseCase {
    const char* name;
    int status;
    size_t bodySize;
    bool sendContentLength;
    int64_t announced;   // -1: the real length
    int64_t closeAfter;  // -1: whole body
    bool success;
    std::vector<uint32_t> chunks;
    const char* errorText;  // nullptr: the text of the last chunk
};

TEST_F(HttpTransportTest, ResponseTable) {
    const std::vector<ResponseCase> cases = {
        {"200", 200, 5, true, -1, -1, true, {5}, nullptr},
        {"206 reads like 200", 206, 5, true, -1, -1, true, {5}, nullptr},
        {"404", 404, 9, true, -1, -1, false, {}, "http nStatus error  404"},
        {"500", 500, 0, true, -1, -1, false, {}, "http nStatus error  500"},
        {"content length 0", 200, 0, true, -1, -1, true, {}, "HttpQueryInfo totalLength = 0 "},
        {"no content length", 200, 3000, false, -1, -1, true, {1024, 1024, 952}, nullptr},
        {"short body",
         200,
         3000,
         true,
         -1,
         2000,
         false,
         {1024, 976},
         "InternetReadFile fail, reply body cut short after 2000 of 3000 bytes, last error is "
         "12030"},
        {"8192", 200, 8192, true, -1, -1, true, std::vector<uint32_t>(8, 1024), nullptr},
        {"8193", 200, 8193, true, -1, -1, true, {8192, 1}, nullptr},
        {"65536", 200, 65536, true, -1, -1, true, std::vector<uint32_t>(8, 8192), nullptr},
        {"65537", 200, 65537, true, -1, -1, true, {16384, 16384, 16384, 16384, 1}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        http_->state().sink = &sink;
        Reply reply;
        reply.status = c.status;
        reply.body = Letters(c.bodySize);
        reply.sendContentLength = c.sendContentLength;
        reply.announcedLength = c.announced;
        reply.closeAfter = c.closeAfter;
        server_.PushReply(reply);

        const std::string url = server_.Url("/r");
        EXPECT_EQ(Post(), c.success);
        EXPECT_EQ(http_->state().statusCode, static_cast<uint32_t>(c.status));
        EXPECT_EQ(sink.chunks(), c.chunks);
        size_t delivered = 0;
        for (uint32_t n : c.chunks) delivered += n;
        EXPECT_EQ(sink.body(), reply.body.substr(0, delivered));
        if (c.errorText != nullptr) {
            EXPECT_EQ(http_->errorText(), c.errorText);
        } else {
            const uint32_t last = c.chunks.back();
            EXPECT_EQ(http_->errorText(), reply.body.substr(delivered - last, last));
        }

        const auto headers = sink.headers();
        const bool headerCall = !c.chunks.empty();
        ASSERT_EQ(headers.size(), headerCall ? 1u : 0u);
        if (headerCall) {
            EXPECT_EQ(headers[0].status, static_cast<uint32_t>(c.status));
            EXPECT_EQ(headers[0].contentLength,
                      c.sendContentLength ? static_cast<uint32_t>(c.bodySize) : 0u);
            EXPECT_EQ(headers[0].text, L"");
        }
        const auto completions = sink.completions();
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].success, c.success);
        EXPECT_EQ(completions[0].url, Utf8ToWide(server_.Url("/p")));
        EXPECT_EQ(sink.events().back(), c.success ? "completed:ok" : "completed:fail");
    }
}

TEST_F(HttpTransportTest, ContentEncodingIsTheHeaderTextWhenItFits) {
    Reply reply;
    reply.body = "abc";
    reply.headers = {"Content-Encoding: gzip"};
    server_.PushReply(reply);
    reply.headers = {"Content-Encoding: " + std::string(200, 'z')};  // beyond 255 bytes of UTF-16
    server_.PushReply(reply);
    ASSERT_TRUE(Post());
    ASSERT_TRUE(Post());
    const auto headers = sink_.headers();
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].text, L"gzip");
    EXPECT_EQ(headers[1].text, L"");
    for (uint32_t context : sink_.contexts()) EXPECT_EQ(context, 0u);
}

TEST_F(HttpTransportTest, SinkRefusingTheHeaderEndsTheRequestAsFailure) {
    sink_.acceptHeader = false;
    server_.SetDefaultReply(Reply::WithBody(Letters(5000)));
    EXPECT_FALSE(Post());
    EXPECT_EQ(http_->errorText(), " OnHttpReqReceiveHeader return false");
    EXPECT_TRUE(sink_.chunks().empty());
    EXPECT_EQ(sink_.events(), (std::vector<std::string>{"header", "completed:fail"}));
}

TEST_F(HttpTransportTest, SinkRefusingAChunkEndsTheRequestAsFailure) {
    sink_.rejectChunk = 1;
    server_.SetDefaultReply(Reply::WithBody(Letters(5000)));
    EXPECT_FALSE(Post());
    EXPECT_EQ(http_->errorText().rfind("OnHttpReqReceive return false lasterror =  ", 0), 0u)
        << http_->errorText();
    EXPECT_EQ(sink_.chunks(), (std::vector<uint32_t>{1024, 1024}));
    EXPECT_EQ(sink_.completions().size(), 1u);
    EXPECT_FALSE(sink_.completions()[0].success);
}

TEST_F(HttpTransportTest, WithoutSinkTheResponseIsStillRead) {
    http_->state().sink = nullptr;
    server_.SetDefaultReply(Reply::WithBody(Letters(3000)));
    EXPECT_TRUE(Post());
    EXPECT_EQ(http_->errorText(), Letters(952, 2048));
}

// --- requests ----------------------------------------------------------------

TEST_F(HttpTransportTest, BodyIsPostedInPiecesOf1024) {
    const std::string body = Letters(2500);
    ASSERT_TRUE(
        Run(server_.Url("/gw?x=1"), "Content-Type: application/multipart-formdata\r\n", &body));
    EXPECT_EQ(pieces_, (std::vector<uint32_t>{1024, 1024, 452}));
    const auto received = server_.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].requestLine, "POST /gw?x=1 HTTP/1.1");
    EXPECT_EQ(received[0].body, body);
    EXPECT_EQ(Named(received[0], "Content-Length"),
              std::vector<std::string>{"Content-Length: 2500"});
    EXPECT_EQ(Named(received[0], "Content-Type"),
              std::vector<std::string>{"Content-Type: application/multipart-formdata"});
    EXPECT_TRUE(Named(received[0], "Expect").empty());
    EXPECT_EQ(Named(received[0], "Accept"), std::vector<std::string>{"Accept: */*"});
    EXPECT_EQ(Named(received[0], "Host"),
              std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(server_.port())});
}

TEST_F(HttpTransportTest, EmptyBodyIsAnnouncedAsZeroAndNothingIsWritten) {
    const std::string empty;
    ASSERT_TRUE(Run(server_.Url("/e"), "", &empty));
    EXPECT_TRUE(pieces_.empty());
    const auto received = server_.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].requestLine, "POST /e HTTP/1.1");
    EXPECT_EQ(Named(received[0], "Content-Length"), std::vector<std::string>{"Content-Length: 0"});
}

TEST_F(HttpTransportTest, MethodAndVersionRule) {
    ASSERT_TRUE(Run(server_.Url("/plain?a=b")));                 // no body, no verb
    ASSERT_TRUE(Run(server_.Url("/verb"), "", nullptr, "PUT"));  // verb, no body
    ASSERT_TRUE(Run(server_.Url("/post"), "", nullptr, "POST"));
    const auto received = server_.Received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].requestLine, "GET /plain?a=b HTTP/1.0");
    EXPECT_EQ(received[1].requestLine, "PUT /verb HTTP/1.1");
    EXPECT_EQ(received[2].requestLine, "POST /post HTTP/1.1");
    EXPECT_TRUE(pieces_.empty());
}

TEST_F(HttpTransportTest, HeaderBlockGoesOutAsGivenInItsOrder) {
    const std::string body = "b";
    ASSERT_TRUE(
        Run(server_.Url("/h"), "Kv-Ua: ua/1.0\r\nContent-Type: t/x\r\nKv-Guid: g\r\n", &body));
    const auto received = server_.Received();
    ASSERT_EQ(received.size(), 1u);
    const size_t ua = IndexOf(received[0], "Kv-Ua: ua/1.0");
    const size_t type = IndexOf(received[0], "Content-Type: t/x");
    const size_t guid = IndexOf(received[0], "Kv-Guid: g");
    ASSERT_NE(ua, static_cast<size_t>(-1));
    EXPECT_LT(ua, type);
    EXPECT_LT(type, guid);
    EXPECT_EQ(Named(received[0], "Content-Type").size(), 1u);
}

// --- connections -------------------------------------------------------------

// Waits up to ten seconds for `condition`.
bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

std::vector<size_t> ConnectionsOf(const std::vector<ReceivedRequest>& received) {
    std::vector<size_t> numbers;
    for (const ReceivedRequest& r : received) numbers.push_back(r.connection);
    return numbers;
}

// A server that answers "Connection: close" closes the connection: the next
// request connects afresh.
TEST_F(HttpTransportTest, AConnectionTheServerClosesIsNotUsedAgain) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Post());
    EXPECT_EQ(server_.ConnectionCount(), 3u);
}

// Kept, one connection carries every request, and closing the transport
// closes it; fresh, each request has a connection of its own, closed when the
// request ends, and says so to the server.
TEST_F(HttpTransportTest, KeptOrFreshConnections) {
    struct Case {
        const char* name;
        bool keepAlive;
        std::vector<size_t> connections;
    };
    const std::vector<Case> cases = {{"kept", true, {1, 1, 1}}, {"fresh", false, {1, 2, 3}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.SetKeepAlive(true);
        server.SetDefaultReply(Reply::WithBody(Letters(3000)));
        auto http = MakeHttpTransport();
        tools::network::TransportSettings settings;
        settings.keepAlive = c.keepAlive;
        http->Configure(settings);
        const std::string body = Letters(1500);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(http->Request(server.Url("/k"), "",
                                      reinterpret_cast<const uint8_t*>(body.data()),
                                      static_cast<int32_t>(body.size()), ""))
                << http->errorText();
            http->EndRequest();
        }
        const auto received = server.Received();
        EXPECT_EQ(ConnectionsOf(received), c.connections);
        if (c.keepAlive) {
            EXPECT_EQ(server.ClosedCount(), 0u);
            http->Close();
            EXPECT_TRUE(Eventually([&] { return server.ClosedCount() == 1; }));
        } else {
            EXPECT_TRUE(Eventually([&] { return server.ClosedCount() == 3; }));
        }
    }
}

// A kept connection that the server has closed while it was idle, in order
// or with a reset, fails no request: the next one goes on a fresh
// connection, and reaches the server once.
TEST_F(HttpTransportTest, KeptConnectionClosedWhileIdle) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        LoopbackServer server;
        server.SetKeepAlive(true);
        server.SetDefaultReply(Reply::WithBody("answer"));
        auto http = MakeHttpTransport();
        RecordingSink sink;
        http->state().sink = &sink;
        const std::string body = "request";
        const auto request = [&] {
            const bool ok =
                http->Request(server.Url("/i"), "", reinterpret_cast<const uint8_t*>(body.data()),
                              static_cast<int32_t>(body.size()), "");
            http->EndRequest();
            return ok;
        };
        ASSERT_TRUE(request()) << http->errorText();
        server.CloseIdleConnections(reset);
        EXPECT_TRUE(request()) << http->errorText();
        EXPECT_TRUE(request()) << http->errorText();
        EXPECT_EQ(ConnectionsOf(server.Received()), (std::vector<size_t>{1, 2, 2}));
        EXPECT_EQ(sink.body(), "answeransweranswer");
    }
}

// --- warm-up -------------------------------------------------------------------

// The warm-up opens the connection that the first request then uses: one
// connection, OPTIONS first. The sink hears nothing of it, the error text
// stays, and the server sees no request of it; a warm connection that the
// server closes while idle (in order or with a reset) costs the request
// nothing but a fresh connection.
TEST_F(HttpTransportTest, WarmUpOpensTheConnectionTheFirstRequestUses) {
    for (int closed : {0, 1, 2}) {
        SCOPED_TRACE(closed == 0 ? "kept" : closed == 1 ? "closed while idle" : "reset while idle");
        LoopbackServer server;
        server.SetKeepAlive(true);
        server.SetDefaultReply(Reply::WithBody("answer"));
        auto http = MakeHttpTransport();
        RecordingSink sink;
        http->state().sink = &sink;
        const std::atomic<bool> waiting{false};
        std::string outcome;
        EXPECT_TRUE(http->WarmUp(server.Url("/w"), waiting, outcome)) << outcome;
        EXPECT_EQ(outcome, "answered 204");
        EXPECT_TRUE(sink.events().empty());
        EXPECT_EQ(http->errorText(), "");
        EXPECT_EQ(server.OptionsConnections(), std::vector<size_t>{1});
        EXPECT_TRUE(server.Received().empty());
        if (closed != 0) server.CloseIdleConnections(closed == 2);

        const std::string body = "request";
        EXPECT_TRUE(http->Request(server.Url("/w"), "",
                                  reinterpret_cast<const uint8_t*>(body.data()),
                                  static_cast<int32_t>(body.size()), ""))
            << http->errorText();
        http->EndRequest();
        EXPECT_EQ(ConnectionsOf(server.Received()), std::vector<size_t>{closed == 0 ? 1u : 2u});
        EXPECT_EQ(sink.body(), "answer");
    }
}

// No warm-up without kept connections; one to a server that cannot be
// reached fails quietly.
TEST_F(HttpTransportTest, WarmUpThatOpensNothing) {
    const std::atomic<bool> waiting{false};
    std::string outcome;
    EXPECT_FALSE(http_->WarmUp(
        "http://127.0.0.1:" + std::to_string(velmora::loopback::UnusedLoopbackPort()) + "/",
        waiting, outcome));
    EXPECT_EQ(outcome, "no answer: HttpSendRequest fail, last error is 12029");
    EXPECT_TRUE(sink_.events().empty());
    EXPECT_EQ(http_->errorText(), "");

    tools::network::TransportSettings fresh;
    fresh.keepAlive = false;
    http_->Configure(fresh);
    EXPECT_FALSE(http_->WarmUp(server_.Url("/"), waiting, outcome));
    EXPECT_EQ(outcome, "not done: every request has a connection of its own");
    EXPECT_EQ(server_.ConnectionCount(), 0u);
}

// A request that waits ends a warm-up whose server does not answer, at
// once and whatever the time-outs: one that waits for its answer (http) or
// is in its TLS handshake, whether the request came before it began or
// while it waited; an abort ends it too.
TEST_F(HttpTransportTest, WarmUpGivesWayToARequestThatWaits) {
    struct Case {
        const char* name;
        bool https;
        bool before;  // the request waits before the warm-up begins
        bool abort;
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {"http, before", false, true, false, "ended: a request came first"},
        {"http, while it waits", false, false, false, "ended: a request came first"},
        {"handshake, while it waits", true, false, false, "ended: a request came first"},
        {"abort", false, false, true, "ended: the transport was aborted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Connections are accepted into the backlog and never read.
        uint16_t port = 0;
        const auto listener = velmora::loopback::ListenLoopback(&port);
        ASSERT_NE(listener, velmora::loopback::kInvalid);
        auto http = MakeHttpTransport();
        std::atomic<bool> waiting{c.before};
        std::string outcome;
        bool answered = true;
        const auto start = std::chrono::steady_clock::now();
        std::thread worker([&] {
            answered = http->WarmUp(
                std::string(c.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port),
                waiting, outcome);
        });
        if (!c.before) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it wait
            if (c.abort) {
                http->Abort();
            } else {
                waiting = true;
                http->WakeWarmUp();
            }
        }
        worker.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_FALSE(answered);
        EXPECT_EQ(outcome, c.outcome);
        http.reset();
        velmora::loopback::Close(listener, false);
    }
}

// With no request waiting the warm-up reads its answer to the end, but no
// further than the reply limit and within the request's time: an answer
// without end, or one whose body stalls, is dropped with its connection,
// and the first request opens one of its own.
TEST_F(HttpTransportTest, WarmUpReadsItsAnswerUnderTheReplyLimitAndTheRequestsTime) {
    Reply endless = Reply::Generated(UINT64_MAX);
    endless.sendContentLength = false;
    Reply stalls = Reply::WithBody(Letters(1000));
    stalls.holdAfter = 10;
    struct Case {
        const char* name;
        Reply options;
        std::string outcome;  // how the outcome begins
    };
    const std::vector<Case> cases = {
        {"without end", endless,
         "answered 200, its body dropped: " + tools::network::ReplyTooLarge(100000)},
        // WinInet may hold the bytes back until its buffer fills: the count
        // of bytes is not checked.
        {"stalled", stalls,
         "answered 200, its body dropped: InternetReadFile fail, reply body cut"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.SetKeepAlive(true);
        server.SetOptionsReply(c.options);
        server.SetDefaultReply(Reply::WithBody("answer"));
        http_ = MakeHttpTransport();
        tools::network::TransportSettings settings;
        settings.replyLimitBytes = 100000;
        settings.timeoutMs = 1000;
        settings.requestTimeoutMs = 1000;
        http_->Configure(settings);
        const std::atomic<bool> waiting{false};
        std::string outcome;
        EXPECT_FALSE(http_->WarmUp(server.Url("/w"), waiting, outcome));
        EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << outcome;
        if (std::string(c.name) == "stalled") {
            EXPECT_EQ(outcome.substr(outcome.size() - 5), "12002") << outcome;
        }
        const std::string body = "request";
        EXPECT_TRUE(Run(server.Url("/w"), "", &body)) << http_->errorText();
        EXPECT_EQ(ConnectionsOf(server.Received()), std::vector<size_t>{2});
    }
}

// A kept connection that the server closes on receiving the request,
// without a byte of answer (its idle time-out striking just then): the
// request goes out once more on a fresh connection, body and all, and
// succeeds. That is the one way a request reaches the server twice; a fresh
// connection is never retried.
TEST_F(HttpTransportTest, RequestOnAKeptConnectionClosedUnansweredIsSentAgain) {
    struct Case {
        const char* name;
        bool keepAlive;
        size_t bodySize;  // one piece goes with the headers, more piece by piece
        int hangUps;      // requests the server closes unanswered
        std::vector<size_t> connections;
        bool success;
    };
    const std::vector<Case> cases = {
        {"kept, one piece", true, 7, 1, {1, 1, 2}, true},
        {"kept, pieces", true, 2500, 1, {1, 1, 2}, true},
        // Sent at most twice: the fresh connection's failure is the answer.
        {"kept, then the fresh one closed too", true, 7, 2, {1, 1, 2}, false},
        {"fresh", false, 7, 1, {1, 2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.SetKeepAlive(true);
        server.SetDefaultReply(Reply::WithBody("answer"));
        auto http = MakeHttpTransport();
        tools::network::TransportSettings settings;
        settings.keepAlive = c.keepAlive;
        http->Configure(settings);
        const std::string body = Letters(c.bodySize);
        const auto request = [&] {
            const bool ok =
                http->Request(server.Url("/r"), "", reinterpret_cast<const uint8_t*>(body.data()),
                              static_cast<int32_t>(body.size()), "");
            http->EndRequest();
            return ok;
        };
        ASSERT_TRUE(request()) << http->errorText();
        Reply hangUp;
        hangUp.hangUp = true;
        for (int i = 0; i < c.hangUps; ++i) server.PushReply(hangUp);
        const bool ok = request();
        EXPECT_EQ(ok, c.success) << http->errorText();
        if (!c.success) {
            EXPECT_EQ(http->errorText(), "HttpEndRequest fail, last error is 12030");
        }
        const auto received = server.Received();
        EXPECT_EQ(ConnectionsOf(received), c.connections);
        for (const ReceivedRequest& r : received) EXPECT_EQ(r.body, body);
    }
}

// A kept connection whose server answers before the request's body is in,
// then resets: the body's writes fail, but the request had reached the
// server and an answer came, so it is not sent again.
TEST_F(HttpTransportTest, ARequestAnsweredBeforeItsConnectionResetIsNotSentAgain) {
    server_.SetKeepAlive(true);
    server_.SetDefaultReply(Reply::WithBody("answer"));
    ASSERT_TRUE(Post()) << http_->errorText();
    Reply early = Reply::WithBody("answered early");
    early.early = true;
    early.reset = true;
    server_.PushReply(early);
    // Long enough to be still going out when the reset comes.
    const std::string body = Letters(4 << 20);
    const bool ok = Run(server_.Url("/p"), "", &body);
    // A request sent again would arrive on a connection of its own.
    server_.WaitForRequests(3, 1000);
    EXPECT_EQ(ConnectionsOf(server_.Received()), (std::vector<size_t>{1, 1}))
        << "ok " << ok << ", " << http_->errorText();
    ASSERT_EQ(sink_.completions().size(), 2u);
}

TEST_F(HttpTransportTest, SecureRequestGoesToPort443WhateverTheUrlSays) {
    http_->state().secure = true;
    http_->state().requestFlags |= tools::network::kSecureRequestFlags;
    EXPECT_FALSE(Post());
    EXPECT_EQ(server_.ConnectionCount(), 0u);
    // SECURE, KEEP_CONNECTION, NO_AUTO_REDIRECT, NO_COOKIES, NO_AUTH, NO_UI.
    EXPECT_EQ(http_->state().requestFlags, 0x00EC0200u);
    ASSERT_EQ(sink_.completions().size(), 1u);
    EXPECT_FALSE(sink_.completions()[0].success);
}

// No request follows a redirect, to clear text or anywhere else: the 3xx
// answer fails the request with its status, and the place it points to
// receives nothing.
TEST_F(HttpTransportTest, RedirectsAreNotFollowed) {
    LoopbackServer target;
    target.SetDefaultReply(Reply::WithBody("redirected"));
    struct Case {
        int status;
        const char* reason;
        std::string location;
    };
    const std::vector<Case> cases = {
        {302, "Found", target.Url("/clear")},
        {301, "Moved Permanently", "https://127.0.0.1:" + std::to_string(target.port()) + "/tls"},
        {307, "Temporary Redirect", target.Url("/again")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        RecordingSink sink;
        http_->state().sink = &sink;
        Reply reply = Reply::WithBody("moved");
        reply.status = c.status;
        reply.reason = c.reason;
        reply.headers = {"Location: " + c.location};
        server_.PushReply(reply);
        EXPECT_FALSE(Post("machine id"));
        EXPECT_EQ(http_->errorText(), "http nStatus error  " + std::to_string(c.status));
        EXPECT_EQ(http_->state().statusCode, static_cast<uint32_t>(c.status));
        EXPECT_EQ(sink.events(), std::vector<std::string>{"completed:fail"});
    }
    EXPECT_EQ(server_.Received().size(), cases.size());
    EXPECT_EQ(target.ConnectionCount(), 0u);
}

// --- file body ---------------------------------------------------------------

class UploadFileTest : public HttpTransportTest {
  protected:
    void SetUp() override {
        HttpTransportTest::SetUp();
        std::ofstream(path_, std::ios::binary) << Letters(3000);
    }
    velmora::testing::TempDir dir_{"velmora_upload"};
    const std::filesystem::path path_ = dir_ / "upload.bin";
};

TEST_F(UploadFileTest, FileTailIsPostedInPieces) {
    http_->SetUploadFile(Utf8(path_), 100);
    ASSERT_TRUE(Run(server_.Url("/f")));
    EXPECT_EQ(pieces_, (std::vector<uint32_t>{1024, 1024, 852}));
    const auto received = server_.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].requestLine, "POST /f HTTP/1.1");
    EXPECT_EQ(received[0].body, Letters(2900, 100));
}

TEST_F(UploadFileTest, FileFailures) {
    http_->SetUploadFile(Utf8(path_), 3001);
    EXPECT_FALSE(Run(server_.Url("/f")));
    EXPECT_EQ(http_->errorText(), "filesize < beginPos, filesize= 3000, beginPos=3001");

    const std::filesystem::path missing = path_.string() + ".missing";
    http_->SetUploadFile(Utf8(missing), 0);
    EXPECT_FALSE(Run(server_.Url("/f")));
    EXPECT_EQ(http_->errorText(), "file read fail, path is:" + Utf8(missing));
    EXPECT_TRUE(server_.Received().empty());
    EXPECT_EQ(sink_.completions().size(), 2u);
}

// --- failures ----------------------------------------------------------------

TEST_F(HttpTransportTest, UncrackableUrlFails) {
    EXPECT_FALSE(Run("no url at all"));
    EXPECT_EQ(http_->errorText().rfind("InternetCrackUrl fail, last error: ", 0), 0u)
        << http_->errorText();
    ASSERT_EQ(sink_.completions().size(), 1u);
    EXPECT_FALSE(sink_.completions()[0].success);
}

TEST_F(HttpTransportTest, OnlyHttpSchemesAreSent) {
    const std::string port = std::to_string(server_.port());
    const std::vector<std::string> urls = {"ftp://127.0.0.1:" + port + "/x",
                                           "gopher://127.0.0.1:" + port + "/", "file:///etc/hosts"};
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        const std::string body = "secret";
        EXPECT_FALSE(Run(url, "", &body));
        EXPECT_EQ(http_->errorText(), "InternetCrackUrl fail, last error: 12006");
    }
    EXPECT_EQ(server_.ConnectionCount(), 0u);
    EXPECT_EQ(sink_.events(), std::vector<std::string>(urls.size(), "completed:fail"));
}

// Another thread ends an exchange that waits on a silent peer, whether for
// the answer or in the TLS handshake (a plain server never answers one); the
// transport then fails every later request at once. Under Wine too, whose
// WinInet runs the I/O of a closed handle on to its time-out: the exchange
// stops waiting for it.
TEST_F(HttpTransportTest, AbortFromAnotherThreadEndsTheExchangeInFlight) {
    struct Case {
        const char* name;
        bool https;
        const char* errorText;
    };
    const std::vector<Case> cases = {
        {"answer", false, "HttpEndRequest fail, last error is 12017"},
        {"handshake", true, "HttpSendRequestEx fail, last error is 12017"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A server of its own: the connection an aborted exchange leaves to
        // WinInet may stay open until the server closes it.
        LoopbackServer server;
        server.SetDefaultReply(Reply::Silent());
        auto http = MakeHttpTransport();
        RecordingSink sink;
        http->state().sink = &sink;
        const std::string url = c.https
                                    ? "https://127.0.0.1:" + std::to_string(server.port()) + "/h"
                                    : server.Url("/a");
        const auto start = std::chrono::steady_clock::now();
        std::thread worker(
            [&] { http->Request(url, "", reinterpret_cast<const uint8_t*>("x"), 1, ""); });
        while (server.ConnectionCount() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it wait
        http->Abort();
        worker.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(http->errorText(), c.errorText);
        EXPECT_EQ(sink.events(), std::vector<std::string>{"completed:fail"});

        EXPECT_FALSE(http->Request(url, "", nullptr, 0, ""));
        EXPECT_NE(http->errorText().find("12017"), std::string::npos) << http->errorText();
        EXPECT_EQ(sink.events(), std::vector<std::string>(2, "completed:fail"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_EQ(server.Received().size(), c.https ? 0u : 1u);  // a handshake is no request
        server.Stop();
    }
}

// An abort at any moment, from before the session to the end of the body,
// ends the exchange with one completion, and the request returns.
TEST_F(HttpTransportTest, AbortAtAnyMomentEndsTheExchangeOnce) {
    server_.SetDefaultReply(Reply::WithBody(Letters(20000)));
    const std::string url = server_.Url("/any");
    const std::string body = Letters(3000);
    for (int delayUs : {0, 50, 200, 1000, 3000, 10000, 30000}) {
        SCOPED_TRACE(delayUs);
        auto http = MakeHttpTransport();
        RecordingSink sink;
        sink.keepBody = false;
        http->state().sink = &sink;
        bool ok = false;
        std::thread worker([&] {
            ok = http->Request(url, "", reinterpret_cast<const uint8_t*>(body.data()),
                               static_cast<int32_t>(body.size()), "");
        });
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        http->Abort();
        worker.join();
        ASSERT_EQ(sink.completions().size(), 1u);
        EXPECT_EQ(sink.completions()[0].success, ok);
        if (!ok) {
            // Failed at its step with 12017, or as a read that ended early.
            const std::string text = http->errorText();
            EXPECT_TRUE(text.find("12017") != std::string::npos || sink.bytes() < 20000u) << text;
        }
        EXPECT_FALSE(http->Request(url, "", nullptr, 0, ""));
        EXPECT_NE(http->errorText().find("12017"), std::string::npos) << http->errorText();
    }
}

TEST_F(HttpTransportTest, ConnectionRefused) {
    const std::string body = "x";
    EXPECT_FALSE(
        Run("http://127.0.0.1:" + std::to_string(velmora::loopback::UnusedLoopbackPort()) + "/", "",
            &body));
    EXPECT_EQ(http_->errorText(), "HttpSendRequestEx fail, last error is 12029");
    EXPECT_EQ(sink_.events(), std::vector<std::string>{"completed:fail"});
}

TEST_F(HttpTransportTest, SilentServerTimesOut) {
    http_->SetTimeoutForTesting(500);
    server_.SetDefaultReply(Reply::Silent());
    EXPECT_FALSE(Post());
    // The end step times out, and the exchange ends there: there is no
    // status to ask for.
    EXPECT_EQ(http_->errorText(), "HttpEndRequest fail, last error is 12002");
    EXPECT_EQ(sink_.events(), std::vector<std::string>{"completed:fail"});
}

TEST_F(HttpTransportTest, ResetInTheMiddleOfTheBody) {
    Reply reply;
    reply.body = Letters(100000);
    reply.closeAfter = 40000;
    reply.reset = true;
    server_.SetDefaultReply(reply);
    EXPECT_FALSE(Post());
    EXPECT_LE(sink_.bytes(), 40000u);
    EXPECT_EQ(sink_.body(), reply.body.substr(0, sink_.bytes()));
    ASSERT_EQ(sink_.completions().size(), 1u);
    EXPECT_FALSE(sink_.completions()[0].success);
}

// A reply is taken up to the reply limit and no further, whatever it
// announces and however it is framed: one announced over the limit fails
// before the sink hears of it, one that grows past the limit (one without
// end too) fails as soon as it does. The next request goes out at once.
TEST_F(HttpTransportTest, ReplyLimit) {
    constexpr uint64_t kLimit = 100000;
    tools::network::TransportSettings settings;
    settings.replyLimitBytes = kLimit;
    http_->Configure(settings);
    auto unannounced = [](uint64_t size) {
        Reply r = Reply::Generated(size);
        r.sendContentLength = false;
        return r;
    };
    Reply pastSixtyFourBits = Reply::WithBody(Letters(10));
    pastSixtyFourBits.sendContentLength = false;
    pastSixtyFourBits.headers = {"Content-Length: 18446744073709551616"};
    struct Case {
        const char* name;
        Reply reply;
        bool success;
        bool headerCall;
    };
    const std::vector<Case> cases = {
        {"announced, at the limit", Reply::Generated(kLimit), true, true},
        {"not announced, at the limit", unannounced(kLimit), true, true},
        {"announced over the limit", Reply::Generated(kLimit + 1), false, false},
        {"announced past 64 bits", pastSixtyFourBits, false, false},
        {"not announced, over the limit", unannounced(kLimit + 1), false, true},
        {"without end", unannounced(UINT64_MAX), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        sink.keepBody = false;
        http_->state().sink = &sink;
        server_.PushReply(c.reply);
        EXPECT_EQ(Post(), c.success);
        if (!c.success) {
            EXPECT_EQ(http_->errorText(), tools::network::ReplyTooLarge(kLimit));
        }
        EXPECT_EQ(sink.headers().size(), c.headerCall ? 1u : 0u);
        EXPECT_LE(sink.bytes(), kLimit);
        if (c.success) {
            EXPECT_EQ(sink.bytes(), kLimit);
        }
        ASSERT_EQ(sink.completions().size(), 1u);
        EXPECT_EQ(sink.completions()[0].success, c.success);
    }
    http_->state().sink = &sink_;
    server_.PushReply(Reply::WithBody("after"));
    EXPECT_TRUE(Post());
    EXPECT_EQ(sink_.body(), "after");
}

// A length of 2^32 or more is not one the sink's 32 bits can be told, and
// the body must still be checked against it, under a limit that lets it be.
TEST_F(HttpTransportTest, ALengthOf2To32OrMoreIsStillReached) {
    tools::network::TransportSettings settings;
    settings.replyLimitBytes = UINT64_MAX;
    http_->Configure(settings);
    Reply reply = Reply::WithBody(Letters(28));
    reply.announcedLength = int64_t{1} << 32;
    server_.PushReply(reply);
    EXPECT_FALSE(Post());
    EXPECT_EQ(http_->errorText(),
              "InternetReadFile fail, reply body cut short after 28 of 4294967296 bytes, last "
              "error is 12030");
    ASSERT_EQ(sink_.headers().size(), 1u);
    EXPECT_EQ(sink_.headers()[0].contentLength, 0u);
    EXPECT_EQ(sink_.body(), reply.body);
}

// The whole exchange has a time of its own besides the silence time-out: a
// reply that trickles on for ever, a byte at a time within the silence
// time-out, ends when it is up, and the next request goes out.
TEST_F(HttpTransportTest, ARequestEndsWhenItsTimeIsUpHoweverBytesTrickle) {
    tools::network::TransportSettings settings;
    settings.timeoutMs = 2000;
    settings.requestTimeoutMs = 2000;
    http_->Configure(settings);
    // A byte every 50 ms for 2.5 s, past the request's 2 s, within the
    // silence time-out: the test server answers one connection at a time,
    // and a client whose closed handle still reads (Wine's WinInet does)
    // would hold it for ever with an endless one.
    Reply trickle = Reply::Generated(50);
    trickle.sendContentLength = false;
    trickle.trickleMs = 50;
    server_.PushReply(trickle);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Post());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(30));
    // WinInet may hold the trickled bytes back until its buffer fills, so
    // the text says either how many came or that none did.
    const std::string text = http_->errorText();
    EXPECT_EQ(text.rfind("InternetReadFile fail, reply body cut short", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 5), "12002") << text;
    EXPECT_EQ(sink_.events().back(), "completed:fail");

    server_.PushReply(Reply::WithBody("after"));
    EXPECT_TRUE(Post());
    EXPECT_EQ(sink_.completions().size(), 2u);
}

// Every request completes once, the one whose session (or easy handle)
// cannot be made too.
TEST_F(HttpTransportTest, ARequestWithoutSessionStillCompletesOnce) {
    http_->FailSessionForTesting();
    EXPECT_FALSE(Post());
    EXPECT_EQ(http_->errorText(), "InitRequest error");
    EXPECT_EQ(sink_.events(), std::vector<std::string>{"completed:fail"});
    ASSERT_EQ(sink_.completions().size(), 1u);
    EXPECT_EQ(sink_.completions()[0].url, Utf8ToWide(server_.Url("/p")));
    EXPECT_TRUE(server_.Received().empty());
}

TEST_F(HttpTransportTest, HundredMegabytesStreamChunkByChunk) {
    constexpr uint64_t kSize = 100ull * 1024 * 1024;
    // The sink checks every byte as it arrives and keeps none of them.
    struct CheckingSink : tools::network::IHttpReqSink {
        uint64_t offset = 0;
        uint64_t calls = 0;
        uint64_t bad = 0;
        uint32_t largest = 0;
        bool OnHttpReqReceiveHeader(uint32_t, uint32_t, const wchar_t*, uint32_t) override {
            return true;
        }
        bool OnHttpReqReceive(const uint8_t* data, uint32_t size, uint32_t) override {
            for (uint32_t i = 0; i < size; ++i)
                bad += data[i] != LoopbackServer::PatternByte(offset + i);
            offset += size;
            ++calls;
            largest = std::max(largest, size);
            return true;
        }
        void OnHttpReqCompleted(bool, const wchar_t*, uint32_t) override {}
    } sink;
    http_->state().sink = &sink;
    tools::network::TransportSettings settings;
    settings.replyLimitBytes = kSize;
    http_->Configure(settings);
    server_.SetDefaultReply(Reply::Generated(kSize));
    EXPECT_TRUE(Post());
    EXPECT_EQ(sink.offset, kSize);
    EXPECT_EQ(sink.bad, 0u);
    EXPECT_EQ(sink.largest, 16384u);
    EXPECT_EQ(sink.calls, kSize / 16384);
}

}  // namespace

// --- TLS, against the gateways of tls_gateways.sh ------------------------------

class TlsTest : public HttpTransportTest {
  protected:
    void SetUp() override {
        HttpTransportTest::SetUp();
        gateways_ = TlsGateways::FromEnvironment();
        if (!gateways_) GTEST_SKIP() << "needs the gateways of network/testing/tls_gateways.sh";
        trust_ = std::make_unique<ScopedTrustedCa>(gateways_->caFile);
        if (!trust_->declined().empty()) GTEST_SKIP() << trust_->declined();
        ASSERT_EQ(trust_->error(), "");
        tools::network::TransportSettings settings;
        settings.caFile = gateways_->caFile;
        http_->Configure(settings);
    }

    std::optional<TlsGateways> gateways_;
    std::unique_ptr<ScopedTrustedCa> trust_;
};

// The gateway answers a GET with 405: a status at all means that TLS and the
// certificate were accepted. Nothing falls back to clear text.
TEST_F(TlsTest, CertificateTable) {
    if (velmora::testing::UnderWine())
        GTEST_SKIP() << "Wine's certificate check fails every test certificate (12057: revocation "
                        "cannot be checked offline), so trust cannot be shown under Wine";
    struct Case {
        const char* name;
        std::string url;
        const char* errorText;
    };
    const std::string plainPort = gateways_->plain.substr(gateways_->plain.rfind(':'));
    const std::vector<Case> cases = {
        {"trusted", gateways_->trusted + "/", "http nStatus error  405"},
        {"unknown CA", gateways_->untrusted + "/", "HttpSendRequest fail, last error is 12045"},
        {"other name", gateways_->wrongName + "/", "HttpSendRequest fail, last error is 12038"},
        {"plain server", "https://127.0.0.1" + plainPort + "/",
         "HttpSendRequest fail, last error is "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Run(c.url));
        if (std::string(c.errorText).back() == ' ')
            EXPECT_EQ(http_->errorText().rfind(c.errorText, 0), 0u) << http_->errorText();
        else
            EXPECT_EQ(http_->errorText(), c.errorText);
    }
    EXPECT_EQ(http_->state().statusCode, 405u);
    EXPECT_EQ(sink_.events(), std::vector<std::string>(cases.size(), "completed:fail"));
}

// What Wine can show of the certificate check: an https URL goes through a
// TLS handshake whose certificate is checked (only a handshake gives one of
// these errors, a clear-text exchange with a TLS server fails otherwise), and
// a certificate that does not verify is refused. Wine refuses the trusted one
// too, since it cannot check revocation offline.
TEST_F(TlsTest, UnderWineHttpsIsCheckedAndAnUntrustedCertificateRefused) {
    if (!velmora::testing::UnderWine())
        GTEST_SKIP() << "Windows and linux verify the test CA: CertificateTable covers them";
    // ERROR_INTERNET_SEC_CERT_DATE_INVALID, _CN_INVALID, _INVALID_CA,
    // _SEC_CERT_REV_FAILED, _SEC_CERT_ERRORS, _SEC_INVALID_CERT.
    const std::vector<std::string> certificateErrors = {"12037", "12038", "12045",
                                                        "12057", "12055", "12169"};
    const std::string prefix = "HttpSendRequest fail, last error is ";
    for (const std::string& url :
         {gateways_->trusted, gateways_->untrusted, gateways_->wrongName}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(Run(url + "/"));
        const std::string text = http_->errorText();
        ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
        EXPECT_NE(std::find(certificateErrors.begin(), certificateErrors.end(),
                            text.substr(prefix.size())),
                  certificateErrors.end())
            << text;
        EXPECT_EQ(http_->state().statusCode, 0u) << "no HTTP status without a verified certificate";
    }
}

// A plain server behind an https URL never sees a request in clear text.
TEST_F(TlsTest, HttpsUrlToAPlainServerSendsNoClearText) {
    if (velmora::testing::UnderWine())
        GTEST_SKIP() << "Wine's TLS handshake with a plain server does not end before the time-out";
    http_->SetTimeoutForTesting(2000);
    const std::string body = "machine id";
    EXPECT_FALSE(Run("https://127.0.0.1:" + std::to_string(server_.port()) + "/p", "", &body));
    EXPECT_GE(server_.ConnectionCount(), 1u);  // WinInet may try a second handshake
    EXPECT_TRUE(server_.Received().empty());
}
