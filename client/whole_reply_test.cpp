// The shipped library, loaded as a host loads it, against a gateway whose
// answers are cut short in every place a captive portal or a middlebox cuts
// them: a request succeeds only when its answer arrived whole, and a failed
// one names in its log line where the answer was cut.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/sys.h"
#include "common/testing/read_file.h"
#include "common/testing/temp_dir.h"
#include "library_loader.h"
#include "network/testing/loopback_server.h"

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
        {"a length of 2^32, cut", kOk + "Content-Length: 4294967296\r\n\r\n" + kBody, false,
         "reply body cut short after 28 of 4294967296 bytes"},
        {"chunked, cut before its last chunk", kOk + kChunked + "\r\n" + Chunks(false), false,
         "reply body cut short after 28 bytes, before its last chunk"},
    };

    LoopbackServer server;
    for (const Case& c : cases) server.PushReply(Reply::Raw(c.answer));
    common::set_environment_variable("VELMORA_GATEWAY_URL", server.Url(""));
    common::set_environment_variable("VELMORA_TIMEOUT_MS", "10000");

    LibraryLoader library;
    std::string error;
    ASSERT_TRUE(library.load(LibraryLoader::defaultPath(), &error)) << error;
    velmora::testing::TempDir dir("velmora_whole_reply");
    Completions completions;
    IVelmora* client = library.factory()();
    ASSERT_NE(client, nullptr);
    client->setCallback(&completions);
    ::testing::internal::CaptureStdout();
    client->init(dir.path().string().c_str());
    ::testing::internal::GetCapturedStdout();
    // One at a time, so that each answer meets its own request.
    std::vector<bool> results;
    for (size_t i = 0; i < cases.size(); ++i) {
        client->doLaunch();
        results = completions.WaitFor(i + 1);
        ASSERT_EQ(results.size(), i + 1) << cases[i].name << ": no completion";
    }
    client->release();

    const std::vector<std::string> reasons =
        FailureReasons(velmora::testing::ReadFile(dir.path() / "httpVelmora.log"));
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

}  // namespace
