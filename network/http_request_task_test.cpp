/*
 * Checks HttpRequest's header block, header faults, body copying and late headers, the event's
 * reset modes, and HttpRequestTask end to end against a loopback server. The fixture binds a log
 * channel on the test thread before any task starts, so each task started there writes to one file
 * with a fixed stamp. Task tests post requests and wait on a RecordingSink for the completions.
 * They then destroy the task, which stops and joins it, and compare the completions, what the
 * server received, and the log lines, which LogLines reads without their stamp.
 */
#include "network/http_request_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/testing/read_file.h"
#include "common/testing/temp_dir.h"
#include "common/testing/under_wine.h"
#include "network/http_request.h"
#include "network/sync_event.h"
#include "network/testing/loopback_server.h"
#include "network/testing/recording_sink.h"
#include "network/testing/tls_gateways.h"
#include "network/wide_text.h"

namespace {

namespace fs = std::filesystem;
using tools::network::HttpRequest;
using tools::network::HttpRequestTask;
using tools::network::Utf8ToWide;
using velmora::testing::LoopbackServer;
using velmora::testing::RecordingSink;
using velmora::testing::Reply;

// Every line gets the same stamp, so each starts with kPrefix and LogLines can check and strip it.
common::log_stamp FixedStamp() {
    return common::log_stamp{{2026, 1, 2, 3, 4, 5, 6}, 1, 2};
}
// Has to match the logger's rendering of FixedStamp byte for byte, or every line fails the prefix
// check in LogLines.
constexpr char kPrefix[] = "[2026-01-02 03:04:05 006][pid:1     ][tid:2     ]";

std::shared_ptr<HttpRequest> MakeRequest(const std::string& url, const std::string& type,
                                         const std::string& body = "payload") {
    auto request = std::make_shared<HttpRequest>(url, type);
    request->SetBody(body.data(), static_cast<uint32_t>(body.size()));
    return request;
}

class HttpRequestTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The log file lives in the test's own temporary directory, so each test reads only its
        // own lines.
        log_ = std::make_shared<common::logger>((dir_ / "httpVelmora.log").string(), 0, FixedStamp);
        // Set before any task starts: Start binds the worker to the channel of the calling thread
        // for the worker's life.
        channel_.set(log_);
    }
    void TearDown() override {
        // The channel lets go of the logger before the fixture's own reference is dropped.
        channel_.set(nullptr);
        log_.reset();
    }

    // The log's lines without their stamp. Call once the task is gone.
    std::vector<std::string> LogLines() {
        // The logger is shut down before its file is read, which is why LogLines is called once,
        // after every task is destroyed.
        log_->shutdown();
        std::vector<std::string> lines;
        std::string text = velmora::testing::ReadFile(dir_ / "httpVelmora.log");
        size_t start = 0;
        while (start < text.size()) {
            // Each line ends in CR LF; the text before it is one stamped line.
            size_t end = text.find("\r\n", start);
            std::string line = text.substr(start, end - start);
            EXPECT_EQ(line.rfind(kPrefix, 0), 0u) << line;
            // sizeof counts the terminating NUL of kPrefix, hence the minus one.
            lines.push_back(line.substr(sizeof(kPrefix) - 1));
            start = end + 2;
        }
        return lines;
    }

    // Members are built in declaration order: dir_ needs temp_ and bind_ needs channel_.
    // Destruction runs the other way, so sink_ and server_ go before the binding and the log.
    velmora::testing::TempDir temp_{"velmora_task_test"};
    const fs::path dir_ = temp_.path();
    std::shared_ptr<common::logger> log_;
    // The test's thread logs here, and so does every task it starts.
    common::log_channel channel_;
    // Binds the test's thread to channel_ for the fixture's life.
    common::log_binding bind_{&channel_};
    LoopbackServer server_;
    RecordingSink sink_;
};

// An empty request gives an empty block. Headers come sorted by key, a repeated key keeps its
// first value, and cookies follow as Cookie lines in the order added.
TEST(HttpRequestTest, HeaderBlockInKeyOrderFirstValueKeptThenCookies) {
    HttpRequest request("http://h/", "t");
    EXPECT_EQ(request.BuildHeaderBlock(), "");
    request.AddHeader("Kv-Ua", "ua");
    request.AddHeader("Content-Type", "application/multipart-formdata");
    request.AddHeader("Kv-Guid", "first");
    request.AddHeader("Kv-Guid", "second");
    request.AddCookie("a=1");
    request.AddCookie("b=2");
    EXPECT_EQ(request.BuildHeaderBlock(),
              "Content-Type: application/multipart-formdata\r\nKv-Guid: first\r\nKv-Ua: ua\r\n"
              "Cookie: a=1\r\nCookie: b=2\r\n");
}

// A header goes out only as one whole line: a value that could end the line
// or the head, or a key that is not a token, is left out with the reason.
TEST(HttpRequestTest, HeadersThatCouldEndALineAreLeftOut) {
    // Byte positions count from zero: in the value g1 followed by CR the CR is byte 2, and in the
    // name Kv-Guid: the colon is byte 7. Tab, space, UTF-8 bytes and an empty value are accepted.
    const struct {
        std::string key;
        std::string value;
        const char* fault;  // null: sent
    } cases[] = {
        {"Kv-Guid", "g1\r\nX-Injected: 1\r\nContent-Length: 0",
         "its value holds a carriage return (0x0d) at byte 2"},
        {"Kv-Guid", "g1\nX-Injected: 1", "its value holds a line feed (0x0a) at byte 2"},
        {"Kv-Guid", "g1\rX-Injected: 1", "its value holds a carriage return (0x0d) at byte 2"},
        {"Kv-Guid", std::string("g1\0X", 4), "its value holds a NUL (0x00) at byte 2"},
        {"Kv-Guid", "g\x1b[0m", "its value holds a control byte (0x1b) at byte 1"},
        {"Kv-Guid", "g\x7f", "its value holds a control byte (0x7f) at byte 1"},
        {"Kv-Guid", "a\tb c \xc3\xa9", nullptr},
        {"Kv-Guid", "", nullptr},
        {"Kv Guid", "v", "its name holds a byte that is not allowed there at byte 2"},
        {"Kv-Guid:", "v", "its name holds a byte that is not allowed there at byte 7"},
        {"", "v", "its name is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + ": " + c.value);
        HttpRequest request("http://h/", "t");
        // AddHeader returns true only for a header that is sent, and HeaderFault returns an empty
        // string for it. The block holds the header exactly when it was accepted.
        EXPECT_EQ(request.AddHeader(c.key, c.value), c.fault == nullptr);
        EXPECT_EQ(tools::network::HeaderFault(c.key, c.value), c.fault ? c.fault : "");
        EXPECT_EQ(request.BuildHeaderBlock(), c.fault ? "" : c.key + ": " + c.value + "\r\n");
    }
}

// SetBody copies the caller's bytes, and body() hands out a shared pointer that stays readable
// after a later SetBody. A null pointer gives an empty body whatever length is passed, read back
// as null and 0.
TEST(HttpRequestTest, SetBodyCopiesAndSharesTheBytes) {
    HttpRequest request("u", "t");
    char data[] = "abc";
    request.SetBody(data, 3);
    data[0] = 'z';
    uint32_t length = 0;
    auto held = request.body(&length);
    request.SetBody(nullptr, 5);  // no bytes: an empty body
    ASSERT_EQ(length, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(held.get()), 3), "abc");
    EXPECT_EQ(request.body(&length), nullptr);
    EXPECT_EQ(length, 0u);
}

// Late headers are added once, when the worker makes the body, before the
// body maker runs; they can read what only then is known.
TEST(HttpRequestTest, LateHeadersAreAddedOnceWhenTheBodyIsMade) {
    // Late headers and the body maker run only in MakeBody, so both see guid as it is then. A
    // second MakeBody adds nothing, and before MakeBody the block holds only Kv-Ua.
    HttpRequest request("u", "t");
    std::string guid;
    int added = 0;
    request.AddHeader("Kv-Ua", "ua");
    request.SetLateHeaders([&](HttpRequest& r) {
        ++added;
        r.AddHeader("Kv-Guid", guid);
    });
    request.SetBodyMaker([&] { return "guid " + guid; });
    guid = "g1";  // known only once the request goes out
    EXPECT_EQ(request.BuildHeaderBlock(), "Kv-Ua: ua\r\n");
    request.MakeBody();
    request.MakeBody();
    EXPECT_EQ(added, 1);
    // Kv-Guid sorts before Kv-Ua, so the late header comes first.
    EXPECT_EQ(request.BuildHeaderBlock(), "Kv-Guid: g1\r\nKv-Ua: ua\r\n");
    uint32_t length = 0;
    auto body = request.body(&length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.get()), length), "guid g1");
}

// As used here, the first argument picks manual reset and the second the initial state. Two sets
// before a wait release a single wait, since the signal does not count up. wait(0) only polls, and
// wait(10) gives false after its time-out. A manual event stays set through waits until reset.
TEST(SyncEventTest, AutoResetReleasesOneWaitPerSignal) {
    win32::sync::event event(false, false);
    EXPECT_FALSE(event.wait(0));
    event.set();
    event.set();
    EXPECT_TRUE(event.wait(0));
    EXPECT_FALSE(event.wait(10));
    win32::sync::event manual(true, true);
    EXPECT_TRUE(manual.wait(0));
    EXPECT_TRUE(manual.wait(0));
    manual.reset();
    EXPECT_FALSE(manual.wait(0));
}

// Three requests, each with a repeated Kv-Guid, go out in posting order. Each reaches the server
// with its headers in key order and only the first Kv-Guid. Each ends in one successful completion
// with its URL and writes one info line.
TEST_F(HttpRequestTaskTest, PostsRunInOrderWithOneCompletionAndOneLogLineEach) {
    server_.SetDefaultReply(Reply::WithBody("reply"));
    {
        HttpRequestTask task;
        task.Start(&sink_);
        for (const char* path : {"/1", "/2", "/3"}) {
            auto request = MakeRequest(server_.Url(path), "launch");
            request->AddHeader("Kv-Ua", "ua");
            request->AddHeader("Content-Type", "application/multipart-formdata");
            request->AddHeader("Kv-Guid", "guid-1");
            request->AddHeader("Kv-Guid", "guid-2");
            task.Post(request);
        }
        ASSERT_TRUE(sink_.WaitForCompletions(3));
    }
    const auto received = server_.Received();
    ASSERT_EQ(received.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(received[i].requestLine, "POST /" + std::to_string(i + 1) + " HTTP/1.1");
        EXPECT_EQ(received[i].body, "payload");
        std::vector<std::string> ours;
        // Only the headers the test added are compared, since the received head holds other lines
        // as well.
        for (const auto& line : received[i].headerLines)
            if (line.rfind("Kv-", 0) == 0 || line.rfind("Content-Type", 0) == 0)
                ours.push_back(line);
        EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type: application/multipart-formdata",
                                                  "Kv-Guid: guid-1", "Kv-Ua: ua"}));
    }
    const auto completions = sink_.completions();
    ASSERT_EQ(completions.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(completions[i].success);
        EXPECT_EQ(completions[i].url, Utf8ToWide(server_.Url("/" + std::to_string(i + 1))));
    }
    // The sink appends every chunk it receives, so the three replies arrive joined in request
    // order.
    EXPECT_EQ(sink_.body(), "replyreplyreply");
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(lines[i], "inf  http req success url:" +
                                server_.Url("/" + std::to_string(i + 1)) + " type:launch");
}

// An empty type is logged as unknown, and a 404 fails with the status in its reason. A null post
// is skipped with neither completion nor line, so two completions are all there is to wait for.
TEST_F(HttpRequestTaskTest, SuccessAndFailureLines) {
    // Pushed replies answer in order: /a gets ok, /b gets the 404.
    server_.PushReply(Reply::WithBody("ok"));
    Reply notFound = Reply::WithBody("missing");
    notFound.status = 404;
    server_.PushReply(notFound);
    {
        HttpRequestTask task;
        task.Start(&sink_);
        task.Post(MakeRequest(server_.Url("/a"), ""));
        task.Post(MakeRequest(server_.Url("/b"), "metric"));
        task.Post(nullptr);  // skipped
        ASSERT_TRUE(sink_.WaitForCompletions(2));
    }
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "inf  http req success url:" + server_.Url("/a") + " type:unknown",
                              "err  http req failed url " + server_.Url("/b") +
                                  " ,reason:http nStatus error  404"}));
}

// A request with no body set still goes out as a POST, with an empty body.
TEST_F(HttpRequestTaskTest, EmptyBodyWithUsePostIsStillAPost) {
    {
        HttpRequestTask task;
        task.Start(&sink_);
        task.Post(std::make_shared<HttpRequest>(server_.Url("/empty"), "t"));
        ASSERT_TRUE(sink_.WaitForCompletions(1));
    }
    const auto received = server_.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].requestLine, "POST /empty HTTP/1.1");
    EXPECT_TRUE(received[0].body.empty());
}

// Posts made before Start wait in the queue and run once the worker starts. PostUnmade before
// Start does nothing, so the two completions are /early and /late.
TEST_F(HttpRequestTaskTest, PostsBeforeStartRunOnceStarted) {
    HttpRequestTask task;
    task.Post(MakeRequest(server_.Url("/early"), "t"));
    // A request that could not be made before the task runs is not reported.
    task.PostUnmade(server_.Url("/unmade"));
    // Nothing runs before Start: 50 ms pass without a completion.
    EXPECT_FALSE(sink_.WaitForCompletions(1, 50));
    task.Start(&sink_);
    task.Post(MakeRequest(server_.Url("/late"), "t"));
    ASSERT_TRUE(sink_.WaitForCompletions(2));
    const auto completions = sink_.completions();
    EXPECT_TRUE(completions[0].success);
    EXPECT_EQ(completions[1].url, Utf8ToWide(server_.Url("/late")));
}

TEST_F(HttpRequestTaskTest, WithoutSinkRequestsStillRunAndAreLogged) {
    {
        HttpRequestTask task;
        task.Start(nullptr);
        // The test then calls the task's sink operations itself, from its own thread, while the
        // worker may be running this request.
        task.Post(MakeRequest(server_.Url("/n"), "t"));
        // The task's own sink accepts the header and every chunk.
        EXPECT_TRUE(task.OnHttpReqReceiveHeader(1, 200, L"", 0));
        EXPECT_TRUE(task.OnHttpReqReceive(reinterpret_cast<const uint8_t*>("x"), 1, 0));
        // Its line is the only sign that the request ended.
        for (int i = 0; i < 6000 && log_->line_count() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The wait above polls 6000 times at 10 ms, 60 s in all; with no line by then the size check
    // fails.
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "inf  http req success url:" + server_.Url("/n") + " type:t");
}

// A task started with nothing posted or prepared ends on destruction without a sink call or a log
// line.
TEST_F(HttpRequestTaskTest, DestroyingAWaitingTaskEndsItWithoutSinkCalls) {
    {
        HttpRequestTask task;
        task.Start(&sink_);
    }
    EXPECT_TRUE(sink_.events().empty());
    EXPECT_TRUE(LogLines().empty());
}

// Whatever the gateway does, stopping ends the exchange in flight at once: it
// fails with its completion and line, and nothing else of the batch the
// worker took, or of the queue, is run or reported.
TEST_F(HttpRequestTaskTest, StopAbortsTheExchangeInFlightAndDropsTheRest) {
    // Three ways a server can keep the exchange open: never answering, answering after 60 s, and
    // stopping after 1500 bytes of reply.
    struct Case {
        const char* name;
        Reply reply;
    };
    Reply slow = Reply::WithBody("late");
    slow.delayMs = 60000;
    Reply stalled = Reply::WithBody(std::string(5000, 's'));
    stalled.holdAfter = 1500;  // the header and part of the body, then nothing
    const std::vector<Case> cases = {
        {"silent", Reply::Silent()},
        {"answers in a minute", slow},
        {"stalls in the body", stalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.SetDefaultReply(c.reply);
        RecordingSink sink;
        auto task = std::make_unique<HttpRequestTask>();
        // All three are in the first batch the worker takes.
        for (const char* path : {"/1", "/2", "/3"}) task->Post(MakeRequest(server.Url(path), "t"));
        // /queued is posted once the worker runs, so it waits in the queue behind the first batch.
        task->Start(&sink);
        task->Post(MakeRequest(server.Url("/queued"), "t"));
        // Once the server has /1, its exchange is in flight while /2, /3 and /queued wait.
        ASSERT_TRUE(server.WaitForRequests(1, 60000));

        const auto start = std::chrono::steady_clock::now();
        // Destroying the task stops and joins the worker; it has to end well inside the 60 s delay
        // of the slow reply.
        task.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

        const auto completions = sink.completions();
        // Only /1 reports, and it fails; the server never saw /2, /3 or /queued.
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_FALSE(completions[0].success);
        EXPECT_EQ(completions[0].url, Utf8ToWide(server.Url("/1")));
        EXPECT_EQ(sink.events().back(), "completed:fail");
        EXPECT_EQ(server.Received().size(), 1u);
        server.Stop();
    }
    const auto lines = LogLines();
    // One failure line per case, in case order, so lines[0] belongs to the silent server.
    ASSERT_EQ(lines.size(), cases.size());
    for (const auto& line : lines)
        EXPECT_EQ(line.rfind("err  http req failed url http://127.0.0.1:", 0), 0u) << line;
    // A request that had no answer yet fails as cancelled.
    EXPECT_NE(lines[0].find("/1 ,reason:HttpEndRequest fail, last error is 12017"),
              std::string::npos)
        << lines[0];
}

// Beyond the waiting limit a request is refused at once: nothing of it is
// kept, and its failed completion and line come in its turn, after those of
// the requests posted before it.
TEST_F(HttpRequestTaskTest, RequestsBeyondTheLimitAreRefusedInOrder) {
    // The held reply keeps /0 running until ReleaseHeld, so the waiting count is exactly what the
    // test posts after it.
    Reply held = Reply::WithBody("first");
    held.held = true;
    server_.PushReply(held);
    server_.SetDefaultReply(Reply::WithBody("ok"));
    {
        HttpRequestTask task;
        // With a limit of 3, /1 to /3 fill it, /4, /5 and /x are refused, and /u is reported as
        // unmade.
        task.SetMaxWaitingForTesting(3);
        task.Start(&sink_);
        task.Post(MakeRequest(server_.Url("/0"), "t"));
        ASSERT_TRUE(server_.WaitForRequests(1, 60000));  // running, so no longer waiting
        for (const char* path : {"/1", "/2", "/3"}) task.Post(MakeRequest(server_.Url(path), "t"));
        std::weak_ptr<HttpRequest> refused;
        for (const char* path : {"/4", "/5"}) {
            auto request = MakeRequest(server_.Url(path), "t");
            refused = request;
            task.Post(std::move(request));
            // The weak pointer expires as soon as Post returns: the task kept no reference to the
            // refused request.
            EXPECT_TRUE(refused.expired());
        }
        task.Post(MakeRequest(server_.Url("/x"), "t"));  // refused too: to another URL
        // One that could not be made fails in its turn as well.
        task.PostUnmade(server_.Url("/u"));
        server_.ReleaseHeld();
        // Eight completions: /0 to /3 succeed, then /4, /5, /x and /u fail, in posting order.
        ASSERT_TRUE(sink_.WaitForCompletions(8));
        // Once the waiting ones have run, posts are taken again.
        task.Post(MakeRequest(server_.Url("/6"), "t"));
        ASSERT_TRUE(sink_.WaitForCompletions(9));
    }
    std::vector<std::string> outcome;
    for (const auto& completion : sink_.completions())
        outcome.push_back(
            tools::network::WideToUtf8(completion.url).substr(server_.Url("").size()) +
            (completion.success ? " ok" : " failed"));
    EXPECT_EQ(outcome, (std::vector<std::string>{"/0 ok", "/1 ok", "/2 ok", "/3 ok", "/4 failed",
                                                 "/5 failed", "/x failed", "/u failed", "/6 ok"}));
    const auto received = server_.Received();
    // Five requests reached the server, /0 to /3 and /6; refused ones send nothing.
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received[4].requestLine, "POST /6 HTTP/1.1");
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 9u);
    // The reason carries the limit set above, 3.
    EXPECT_EQ(lines[4], "err  http req failed url " + server_.Url("/4") +
                            " ,reason:refused, 3 requests were waiting");
    EXPECT_EQ(lines[6], "err  http req failed url " + server_.Url("/x") +
                            " ,reason:refused, 3 requests were waiting");
    EXPECT_EQ(lines[7], "err  http req failed url " + server_.Url("/u") +
                            " ,reason:refused, the request could not be made");
}

// A sink that throws: the exception is logged and goes no further, the call
// it came from counts as a refusal (the request fails, with one completion),
// and the worker goes on with the next request.
TEST_F(HttpRequestTaskTest, ASinkThatThrowsFailsOnlyItsRequest) {
    // The first OnHttpReqReceive throws a std exception, so /1's chunk is never recorded and /1
    // fails. The second completion, /2's, throws an int after it was recorded, so /2 stays a
    // success.
    struct ThrowingSink : RecordingSink {
        int receives = 0;
        int completed = 0;
        bool OnHttpReqReceive(const uint8_t* data, uint32_t size, uint32_t context) override {
            if (receives++ == 0) throw std::runtime_error("sink broke");
            return RecordingSink::OnHttpReqReceive(data, size, context);
        }
        void OnHttpReqCompleted(bool success, const wchar_t* url, uint32_t context) override {
            RecordingSink::OnHttpReqCompleted(success, url, context);
            if (completed++ == 1) throw 42;
        }
    } sink;
    server_.SetDefaultReply(Reply::WithBody("reply"));
    {
        HttpRequestTask task;
        task.Start(&sink);
        for (const char* path : {"/1", "/2", "/3"}) task.Post(MakeRequest(server_.Url(path), "t"));
        ASSERT_TRUE(sink.WaitForCompletions(3));
    }
    const auto completions = sink.completions();
    ASSERT_EQ(completions.size(), 3u);
    EXPECT_FALSE(completions[0].success);
    EXPECT_TRUE(completions[1].success);
    EXPECT_TRUE(completions[2].success);
    // Only /2 and /3 delivered their bodies to the sink.
    EXPECT_EQ(sink.body(), "replyreply");
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 5u);
    // The exception line comes before /1's failure line. The int is logged as an unknown
    // exception, before /2's success line.
    EXPECT_EQ(lines[0], "err HttpRequestTask::OnHttpReqReceive failed: sink broke");
    // Only the start of /1's reason is fixed; rfind from 0 checks that prefix.
    EXPECT_EQ(lines[1].rfind("err  http req failed url " + server_.Url("/1") +
                                 " ,reason:OnHttpReqReceive return false",
                             0),
              0u)
        << lines[1];
    EXPECT_EQ(lines[2], "err HttpRequestTask::OnHttpReqCompleted failed: unknown exception");
    EXPECT_EQ(lines[3], "inf  http req success url:" + server_.Url("/2") + " type:t");
    EXPECT_EQ(lines[4], "inf  http req success url:" + server_.Url("/3") + " type:t");
}

// The secure flags are set for each request: nothing of a secure request
// carries over to the plain one after it. Wine refuses every test certificate
// (it cannot check revocation offline), so there the secure request fails in
// the handshake; the plain one must still go out in clear text.
TEST_F(HttpRequestTaskTest, SecureRequestThenPlainOne) {
    // Skips unless the TLS gateways are set up in the environment and the test CA can be trusted.
    const auto gateways = velmora::testing::TlsGateways::FromEnvironment();
    if (!gateways) GTEST_SKIP() << "needs the gateways of network/testing/tls_gateways.sh";
    velmora::testing::ScopedTrustedCa trust(gateways->caFile);
    if (!trust.declined().empty()) GTEST_SKIP() << trust.declined();
    ASSERT_EQ(trust.error(), "");
    server_.SetDefaultReply(Reply::WithBody("plain"));
    {
        HttpRequestTask task;
        tools::network::TransportSettings settings;
        settings.caFile = gateways->caFile;
        // Called before Start, so the CA file applies to every request that starts afterwards.
        task.Configure(settings);
        task.Start(&sink_);
        auto secure = MakeRequest(gateways->trusted + "/", "secure");
        // Only the first request is secure; the plain one after it must go out without TLS.
        secure->SetSecure(true);
        task.Post(secure);
        task.Post(MakeRequest(server_.Url("/plain"), "plain"));
        ASSERT_TRUE(sink_.WaitForCompletions(2));
    }
    // Elsewhere the gateway read the secure one (and refused its body); the plain
    // server got the plain one in clear text.
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string failed = "err  http req failed url " + gateways->trusted + "/ ,reason:";
    // Under Wine the secure request fails in sending; elsewhere the gateway answers 400.
    if (velmora::testing::UnderWine())
        EXPECT_EQ(lines[0].rfind(failed + "HttpSendRequest", 0), 0u) << lines[0];
    else
        EXPECT_EQ(lines[0], failed + "http nStatus error  400");
    EXPECT_EQ(lines[1], "inf  http req success url:" + server_.Url("/plain") + " type:plain");
    const auto received = server_.Received();
    // The plain server sees one request, in clear text, with its body.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].requestLine, "POST /plain HTTP/1.1");
    EXPECT_EQ(received[0].body, "payload");
}

// Three network failures: a reset after 20000 of 50000 bytes, a silent server past a 500 ms
// transport time-out, and a port nothing listens on. Each ends in one failed completion and one
// line.
TEST_F(HttpRequestTaskTest, NetworkFailuresEndInOneFailedCompletionAndOneLine) {
    Reply reset = Reply::WithBody(std::string(50000, 'r'));
    reset.closeAfter = 20000;
    reset.reset = true;
    server_.PushReply(reset);
    server_.PushReply(Reply::Silent());
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(velmora::loopback::UnusedLoopbackPort()) + "/";
    {
        HttpRequestTask task;
        // The transport is touched only before Start, as the task requires.
        task.Transport().SetTimeoutForTesting(500);
        task.Start(&sink_);
        task.Post(MakeRequest(server_.Url("/reset"), "t"));
        task.Post(MakeRequest(server_.Url("/silent"), "t"));
        task.Post(MakeRequest(refused, "t"));
        ASSERT_TRUE(sink_.WaitForCompletions(3));
    }
    for (const auto& completion : sink_.completions()) EXPECT_FALSE(completion.success);
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("err  http req failed url " + server_.Url("/reset") + " ,reason:", 0),
              0u);
    EXPECT_EQ(lines[1].rfind("err  http req failed url " + server_.Url("/silent") + " ,reason:", 0),
              0u);
    // Only the refused connection's reason is matched in full; the other two are checked by
    // prefix.
    EXPECT_EQ(lines[2], "err  http req failed url " + refused +
                            " ,reason:HttpSendRequestEx fail, last error is 12029");
}

// Four threads post ten requests each at once, and all forty run, well under the waiting limit.
// Each writes one line; order across threads is not checked.
TEST_F(HttpRequestTaskTest, PostsFromManyThreadsAllRun) {
    constexpr int kThreads = 4, kEach = 10;
    {
        HttpRequestTask task;
        task.Start(&sink_);
        std::vector<std::string> urls;
        for (int t = 0; t < kThreads; ++t)
            urls.push_back(server_.Url(std::string(1, '/') + char('a' + t)));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) task.Post(MakeRequest(urls[t], "t"));
            });
        for (auto& thread : threads) thread.join();
        ASSERT_TRUE(sink_.WaitForCompletions(kThreads * kEach));
    }
    EXPECT_EQ(server_.Received().size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(LogLines().size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
