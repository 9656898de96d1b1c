// The shipped library, loaded as a host loads it, against a gateway whose
// answers are cut short in every place a captive portal or a middlebox cuts
// them: a request succeeds only when its answer arrived whole, and a failed
// one names in its log line where the answer was cut. And against answers
// too large or without end: they fail, and the requests after them go out;
// when the answer to the warm-up is one of them, it holds up no request.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/sys.h"
#include "common/testing/read_file.h"
#include "common/testing/temp_dir.h"
#include "network/testing/loopback_server.h"
#include "tools/library-loader/library_loader.h"

using velmora::testing::LoopbackServer;
using velmora::testing::Reply;

namespace {

class Completions : public IVelmoraCallback {
  public:
    void onLaunchResult(const char*, uint32_t, int32_t, const char*, uint32_t) override {}
    void onProxyListResult(int32_t, bool, const char*, uint32_t) override {}
    void onRequestCompleted(bool success) override {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(success);
        changed_.notify_all();
    }
    // The completions so far, once there are n of them (or a minute passed).
    std::vector<bool> WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return results_.size() >= n; });
        return results_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> results_;
};

// The reason of each failure line of the log, in order.
std::vector<std::string> FailureReasons(const std::string& log) {
    std::vector<std::string> reasons;
    const std::string mark = ",reason:";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const size_t end = log.find('\n', at);
        reasons.push_back(log.substr(at + mark.size(), end - at - mark.size()));
    }
    return reasons;
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kChunked = "Transfer-Encoding: chunked\r\n";
const std::string kClose = "Connection: close\r\n";
const std::string kBody = "a reply that is not a packet";
// A chunked answer that announces its connection's close and is cut before
// its last chunk is not in the table: through WinInet it cannot be told from
// a whole one (see wininet_http_win.cpp); libcurl fails it.

std::string Chunks(bool last) {
    return "6\r\na repl\r\n16\r\ny that is not a packet\r\n" + std::string(last ? "0\r\n\r\n" : "");
}

struct Case {
    const char* name;
    std::string answer;  // the bytes the gateway sends before it closes
    bool success;
    const char* reason;  // in the failure line; null for a success
};

// One client of the shipped library with the settings given, a launch for
// each answer in turn; the completions and the failure reasons of its log.
struct ClientRun {
    std::vector<bool> results;
    std::vector<std::string> reasons;
    std::vector<double> seconds;  // how long each request took
};

ClientRun RunClient(LoopbackServer& server, size_t requests,
                    const std::vector<std::pair<const char*, const char*>>& settings) {
    ClientRun run;
    common::set_environment_variable("VELMORA_GATEWAY_URL", server.Url(""));
    for (const auto& [name, value] : settings) common::set_environment_variable(name, value);
    LibraryLoader library;
    std::string error;
    EXPECT_TRUE(library.load(LibraryLoader::defaultPath(), &error)) << error;
    if (!error.empty()) return run;
    velmora::testing::TempDir dir("velmora_whole_reply");
    Completions completions;
    IVelmora* client = library.factory()();
    EXPECT_NE(client, nullptr);
    if (client == nullptr) return run;
    client->setCallback(&completions);
    ::testing::internal::CaptureStdout();
    client->init(dir.path().string().c_str());
    ::testing::internal::GetCapturedStdout();
    // One at a time, so that each answer meets its own request.
    for (size_t i = 0; i < requests; ++i) {
        const auto start = std::chrono::steady_clock::now();
        client->doLaunch();
        run.results = completions.WaitFor(i + 1);
        run.seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (run.results.size() != i + 1) break;
    }
    client->release();
    for (const auto& [name, value] : settings) common::set_environment_variable(name, "");
    run.reasons = FailureReasons(velmora::testing::ReadFile(dir.path() / "httpVelmora.log"));
    return run;
}

TEST(WholeReplyTest, ARequestSucceedsOnlyWhenItsAnswerArrivedWhole) {
    const std::string length = "Content-Length: " + std::to_string(kBody.size()) + "\r\n";
    const std::vector<Case> cases = {
        {"whole, announced length", kOk + length + "\r\n" + kBody, true, nullptr},
        {"whole, chunked", kOk + kChunked + "\r\n" + Chunks(true), true, nullptr},
        {"whole, chunked, then closed", kOk + kChunked + kClose + "\r\n" + Chunks(true), true,
         nullptr},
        {"whole, closed after it", kOk + kClose + "\r\n" + kBody, true, nullptr},
        {"cut in the status line", "HTTP/1.1 20", false, "HttpEndRequest fail"},
        {"cut in a header", kOk + "Content-Le", false, "cut short"},
        {"headers without their blank line", kOk + "Content-Type: text/html\r\n", false,
         "cut short"},
        {"cut in the head, its length announced", kOk + length, false, "cut short"},
        {"no status line at all", "<html>\r\n<body>sign in first</body>\r\n</html>\r\n", false,
         "reply head cut short"},
        {"Content-Length larger than sent", kOk + length + "\r\n" + kBody.substr(0, 10), false,
         "reply body cut short after 10 of 28 bytes"},
        {"a length past 64 bits", kOk + "Content-Length: 18446744073709551616\r\n\r\n" + kBody,
         false, "reply too large"},
        {"a length that is no number", kOk + "Content-Length: 28abc\r\n\r\n" + kBody, false,
         "HttpQueryInfo(HTTP_QUERY_CONTENT_LENGTH) fail, last error is 12153"},
        {"chunked, cut before its last chunk", kOk + kChunked + "\r\n" + Chunks(false), false,
         "reply body cut short after 28 bytes, before its last chunk"},
    };

    LoopbackServer server;
    for (const Case& c : cases) server.PushReply(Reply::Raw(c.answer));
    const ClientRun run = RunClient(server, cases.size(), {{"VELMORA_TIMEOUT_MS", "10000"}});
    ASSERT_EQ(run.results.size(), cases.size()) << "a request without completion";
    const std::vector<bool>& results = run.results;
    const std::vector<std::string>& reasons = run.reasons;

    size_t failure = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(results[i], c.success);
        if (c.success) continue;
        ASSERT_LT(failure, reasons.size());
        EXPECT_NE(reasons[failure].find(c.reason), std::string::npos) << reasons[failure];
        ++failure;
    }
    EXPECT_EQ(failure, reasons.size());
    // Each answer met one request: none was sent again.
    EXPECT_EQ(server.Received().size(), cases.size());
}

// The reply limit (64 MiB) and the request's time as the library takes them
// from its settings. A reply announced over the limit fails before it is
// read; one without end fails once it passes the limit; one that trickles
// on for ever, a byte well within the silence time-out, ends when the
// request's time is up. The worker goes on each time: the next request
// succeeds.
TEST(WholeReplyTest, RepliesTooLargeOrWithoutEndFailAndTheNextRequestGoesOut) {
    constexpr uint64_t kLimit = 64ull << 20;
    const std::string length = "Content-Length: " + std::to_string(kBody.size()) + "\r\n";
    const Reply whole = Reply::Raw(kOk + length + "\r\n" + kBody);
    Reply endless = Reply::Generated(UINT64_MAX);
    endless.sendContentLength = false;
    // A byte every 50 ms for 2.5 s, past the request's 2 s: the test server
    // answers one connection at a time, and a client whose closed handle
    // still reads (Wine's WinInet does) would hold it for ever.
    Reply trickle = Reply::Generated(50);
    trickle.sendContentLength = false;
    trickle.trickleMs = 50;

    LoopbackServer server;
    server.PushReply(Reply::Generated(kLimit + 1));
    server.PushReply(whole);
    server.PushReply(endless);
    server.PushReply(whole);
    const std::string tooLarge = "reply too large, over " + std::to_string(kLimit) + " bytes";
    ClientRun run = RunClient(server, 4, {{"VELMORA_TIMEOUT_MS", "60000"}});
    ASSERT_EQ(run.results, (std::vector<bool>{false, true, false, true}));
    ASSERT_EQ(run.reasons.size(), 2u);
    for (const std::string& reason : run.reasons)
        EXPECT_NE(reason.find(tooLarge), std::string::npos) << reason;

    server.PushReply(trickle);
    server.PushReply(whole);
    run = RunClient(server, 2,
                    {{"VELMORA_TIMEOUT_MS", "2000"}, {"VELMORA_REQUEST_TIMEOUT_MS", "2000"}});
    ASSERT_EQ(run.results, (std::vector<bool>{false, true}));
    ASSERT_EQ(run.reasons.size(), 1u);
    EXPECT_NE(run.reasons[0].find("last error is 12002"), std::string::npos) << run.reasons[0];
    EXPECT_GE(run.seconds[0], 1.9);
}

// A gateway that answers the warm-up (the OPTIONS request with which init
// opens the connection ahead of the first request) with a body that stalls,
// trickles or never ends: the launch made meanwhile is not held up by that
// body. It goes out on a connection of its own and completes while the
// warm-up's answer is still coming.
TEST(WholeReplyTest, ALaunchIsNotHeldUpByTheBodyOfTheWarmUpsAnswer) {
    // A body announced and stalled after its first bytes; one that trickles
    // a byte every 50 ms (for days); one without length and without end,
    // sent as fast as the client reads.
    Reply stalls = Reply::WithBody(std::string(1000, 'x'));
    stalls.holdAfter = 10;
    Reply trickles = Reply::Generated(10000000);
    trickles.trickleMs = 50;
    Reply endless = Reply::Generated(UINT64_MAX);
    endless.sendContentLength = false;
    struct WarmUpCase {
        const char* name;
        Reply options;
        const char* warmUpLog;  // how the warm-up's log line ends; null: not checked
    };
    const std::vector<WarmUpCase> cases = {
        {"a body that stalls", stalls, " ended: a request came first\r\n"},
        {"a body that trickles", trickles, " ended: a request came first\r\n"},
        // Read at full speed, it may reach the reply limit before the launch
        // comes, and be dropped there.
        {"a body without end", endless, nullptr},
    };
    for (const WarmUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.SetOptionsReply(c.options);
        server.SetDefaultReply(Reply::WithBody(kBody));
        common::set_environment_variable("VELMORA_GATEWAY_URL", server.Url(""));
        LibraryLoader library;
        std::string error;
        ASSERT_TRUE(library.load(LibraryLoader::defaultPath(), &error)) << error;
        velmora::testing::TempDir dir("velmora_warm_up");
        Completions completions;
        IVelmora* client = library.factory()();
        ASSERT_NE(client, nullptr);
        client->setCallback(&completions);
        ::testing::internal::CaptureStdout();
        client->init(dir.path().string().c_str());
        ::testing::internal::GetCapturedStdout();
        for (int i = 0; i < 6000 && server.OptionsConnections().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(server.OptionsConnections().size(), 1u);
        // Let the answer's head and first bytes reach the client.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        client->doLaunch();
        const std::vector<bool> results = completions.WaitFor(1);
        client->release();
        EXPECT_EQ(results, std::vector<bool>{true});
        const auto received = server.Received();
        EXPECT_EQ(received.size(), 1u);
        if (!received.empty()) {
            EXPECT_NE(received[0].connection, server.OptionsConnections()[0]);
        }
        if (c.warmUpLog != nullptr) {
            const std::string log = velmora::testing::ReadFile(dir.path() / "httpVelmora.log");
            EXPECT_NE(log.find(" http warm-up url:" + server.Url("") + c.warmUpLog),
                      std::string::npos)
                << log;
        }
        server.Stop();
    }
    common::set_environment_variable("VELMORA_GATEWAY_URL", "");
}

}  // namespace
