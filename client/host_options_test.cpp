// The host's control of a client, through the shipped library loaded as a
// host loads it and the public header alone: options by record, the log
// sink, the version, request ids, and the log as the host's and the
// gateway's values reach it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/wup_packet.h"
#include "common/sys.h"
#include "common/testing/read_file.h"
#include "common/testing/temp_dir.h"
#include "gateway_service.h"
#include "messages/kova.h"
#include "network/testing/loopback_server.h"
#include "tools/library-loader/library_loader.h"
#include "velmora/version.h"

namespace fs = std::filesystem;
using velmora::testing::LoopbackServer;
using velmora::testing::ReadFile;
using velmora::testing::ReceivedRequest;
using velmora::testing::Reply;

namespace {

class Callback : public IVelmoraCallback {
  public:
    void onLaunchResult(const char* guid, uint32_t guidLen, int32_t, const char*,
                        uint32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        guids.emplace_back(guid, guidLen);
        threads.insert(common::current_thread_id());
    }
    void onProxyListResult(int32_t respId, bool, const char*, uint32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        respIds.push_back(respId);
        threads.insert(common::current_thread_id());
    }
    void onRequestCompleted(bool success) override {
        std::lock_guard<std::mutex> lock(mutex_);
        completions.push_back(success);
        threads.insert(common::current_thread_id());
        changed_.notify_all();
    }
    // The completions, once there are n of them (or a minute passed).
    std::vector<bool> WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return completions.size() >= n; });
        return completions;
    }

    // Read once the client is released.
    std::vector<bool> completions;
    std::vector<std::string> guids;
    std::vector<int32_t> respIds;
    std::set<uint32_t> threads;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// A host's log sink: every line, its level and the thread it came on.
struct SinkLine {
    int32_t level;
    std::string text;
    uint32_t thread;
};
class Sink {
  public:
    static void VELMORA_CALLBACK Take(void* context, int32_t level, const char* text,
                                      uint32_t textLen) {
        auto* self = static_cast<Sink*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        // The text is NUL-terminated as well as counted.
        self->lines_.push_back({level, std::string(text, textLen), common::current_thread_id()});
        if (text[textLen] != '\0') self->unterminated_ = true;
    }
    std::vector<SinkLine> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool unterminated() {
        std::lock_guard<std::mutex> lock(mutex_);
        return unterminated_;
    }

  private:
    std::mutex mutex_;
    std::vector<SinkLine> lines_;
    bool unterminated_ = false;
};

// The gateway's own answers, each request kept.
class Gateway {
  public:
    Gateway() {
        server.SetResponder([this](const ReceivedRequest& r) {
            std::string guid;
            for (const std::string& line : r.headerLines)
                if (line.rfind("Kv-Guid: ", 0) == 0) guid = line.substr(9);
            GatewayReply g = service_.handle(r.body, "127.0.0.1", guid);
            Reply reply;
            reply.status = failing ? 500 : g.status;
            reply.body = g.body;
            return reply;
        });
    }
    std::string Url() const { return server.Url(""); }
    LoopbackServer server;
    std::atomic<bool> failing{false};

  private:
    GatewayService service_;
};

taf::WupPacket Decoded(const ReceivedRequest& r) {
    taf::WupPacket p;
    p.decodePacket(r.body.data(), r.body.size());
    return p;
}

std::string HeaderValue(const ReceivedRequest& r, const std::string& name) {
    for (const std::string& line : r.headerLines)
        if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    return std::string();
}

// The physical lines of a log (split at every line feed, CR dropped).
std::vector<std::string> PhysicalLines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The level tags of a log's lines ("inf", "err", ...): what follows the
// stamp's "[tid:...]" (lines that continue a line have none).
std::set<std::string> Tags(const std::string& log) {
    std::set<std::string> tags;
    for (const std::string& line : PhysicalLines(log)) {
        const size_t tid = line.find("][tid:");
        const size_t end = tid == std::string::npos ? tid : line.find(']', tid + 1);
        if (end != std::string::npos) tags.insert(line.substr(end + 1, 3));
    }
    return tags;
}

class HostOptionsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        library_ = new LibraryLoader;
        std::string error;
        if (!library_->load(LibraryLoader::defaultPath(), &error)) {
            loadError_ = new std::string(error);
        }
    }
    static void TearDownTestSuite() {
        delete library_;
        library_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(loadError_, nullptr) << *loadError_;
        for (const char* name : {"VELMORA_GATEWAY_URL", "VELMORA_TIMEOUT_MS", "VELMORA_PROXY",
                                 "VELMORA_KEEP_ALIVE", "VELMORA_LOG_MAX_BYTES"})
            common::set_environment_variable(name, "");
    }

    // Options for `url` (kept by the caller) that log into the test's folder
    // and print nothing.
    VelmoraOptions QuietOptions(const std::string& url) const {
        VelmoraOptions o;
        o.gatewayUrl = url.c_str();
        o.logDir = dirText_.c_str();
        o.logToStdout = 0;
        return o;
    }

    IVelmoraControl* Make(Callback* callback) {
        IVelmora* client = library_->factory()();
        EXPECT_NE(client, nullptr);
        if (client != nullptr) client->setCallback(callback);
        return velmoraControl(client);
    }
    static LibraryLoader* library_;
    static std::string* loadError_;
    velmora::testing::TempDir temp_{"velmora_host_options"};
    const fs::path dir_ = temp_.path();
    const std::string dirText_ = dir_.string();
};

LibraryLoader* HostOptionsTest::library_ = nullptr;
std::string* HostOptionsTest::loadError_ = nullptr;

// Two clients of one process differ in gateway, log folder and level; one's
// release ends neither the other's log nor its requests, and neither writes
// into the other's file.
TEST_F(HostOptionsTest, TwoClientsDifferInGatewayFolderAndLevel) {
    Gateway gatewayA, gatewayB;
    const std::string urlA = gatewayA.Url(), urlB = gatewayB.Url();
    const fs::path dirA = dir_ / "a", dirB = dir_ / "b";
    fs::create_directories(dirA);
    fs::create_directories(dirB);
    const std::string dirAText = dirA.string(), dirBText = dirB.string();
    Callback callbackA, callbackB;
    IVelmoraControl* a = Make(&callbackA);
    IVelmoraControl* b = Make(&callbackB);
    ASSERT_TRUE(a && b);

    VelmoraOptions o;
    o.gatewayUrl = urlA.c_str();
    o.logDir = dirAText.c_str();
    o.logToStdout = 0;
    char message[256] = "unchanged";
    ASSERT_EQ(a->initWithOptions(&o, message, sizeof message), kVelmoraOk) << message;
    EXPECT_STREQ(message, "");
    o.gatewayUrl = urlB.c_str();
    o.logDir = dirBText.c_str();
    o.logLevel = kVelmoraLogError;
    ASSERT_EQ(b->initWithOptions(&o, message, sizeof message), kVelmoraOk) << message;

    EXPECT_EQ(a->doLaunchId(), 1u);
    EXPECT_EQ(b->doLaunchId(), 1u);
    EXPECT_EQ(callbackA.WaitFor(1), std::vector<bool>{true});
    EXPECT_EQ(callbackB.WaitFor(1), std::vector<bool>{true});
    a->release();

    // After a's release b's lines still reach b's file: its failure line.
    gatewayB.failing = true;
    EXPECT_EQ(b->doLaunchId(), 2u);
    EXPECT_EQ(callbackB.WaitFor(2), (std::vector<bool>{true, false}));
    b->release();

    EXPECT_EQ(gatewayA.server.Received().size(), 1u);
    EXPECT_EQ(gatewayB.server.Received().size(), 2u);
    const std::string logA = ReadFile(dirA / "httpVelmora.log");
    const std::string logB = ReadFile(dirB / "httpVelmora.log");
    const std::string portA = ":" + std::to_string(gatewayA.server.port());
    const std::string portB = ":" + std::to_string(gatewayB.server.port());
    EXPECT_NE(logA.find("_sendUrlRequest url= " + urlA), std::string::npos) << logA;
    EXPECT_EQ(logA.find(portB), std::string::npos) << logA;
    EXPECT_EQ(Tags(logA), (std::set<std::string>{"act", "inf"})) << logA;
    // b logs errors only, and none of a's.
    EXPECT_EQ(Tags(logB), std::set<std::string>{"err"}) << logB;
    EXPECT_NE(logB.find("err  http req failed url " + urlB + " ,reason:http nStatus error  500"),
              std::string::npos)
        << logB;
    EXPECT_EQ(logB.find(portA), std::string::npos) << logB;
}

// A record with values out of range is refused: the status, the text in
// the host's buffer and in the log's err line name each of them, and the
// client does not start. A refused record for a running client changes
// nothing of it.
TEST_F(HostOptionsTest, ARefusedRecordStartsNothing) {
    Gateway gateway;
    const std::string url = gateway.Url();
    Callback callback;
    IVelmoraControl* client = Make(&callback);
    ASSERT_NE(client, nullptr);

    VelmoraOptions o = QuietOptions(url);
    o.timeoutMs = 500;
    o.proxyMode = kVelmoraProxyHttp;
    o.logLevel = 9;
    char message[512] = "unchanged";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(client->initWithOptions(&o, message, sizeof message), kVelmoraRefused);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string why =
        "timeoutMs=500 is not from 1000 to 300000; proxyMode=2 needs proxyHost and proxyPort; "
        "logLevel=9 is not from 0 to 4";
    EXPECT_EQ(std::string(message), why);
    EXPECT_EQ(printed, "");
    // Nothing started: requests are dropped, as before init.
    EXPECT_EQ(client->doLaunchId(), 0u);
    // A buffer too small for the text takes as much as fits.
    char small[8];
    EXPECT_EQ(client->initWithOptions(&o, small, sizeof small), kVelmoraRefused);
    EXPECT_STREQ(small, "timeout");
    // A record that cannot be read names no log: only the host hears of it.
    EXPECT_EQ(client->initWithOptions(nullptr, nullptr, 0), kVelmoraRefused);
    VelmoraOptions unsized;
    unsized.size = 0;
    EXPECT_EQ(client->initWithOptions(&unsized, message, sizeof message), kVelmoraRefused);
    EXPECT_NE(std::string(message).find("the options record's size 0 is not from 4 to "),
              std::string::npos)
        << message;
    const std::string log = ReadFile(dir_ / "httpVelmora.log");
    EXPECT_NE(
        log.find("]err CVelmoraImpl::init refused, the client is not started: " + why + "\r\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("act CVelmoraImpl::init "), std::string::npos) << log;

    // Mended, it starts.
    o.timeoutMs = 5000;
    o.proxyMode = kVelmoraProxyDirect;
    o.logLevel = kVelmoraNotSet;
    EXPECT_EQ(client->initWithOptions(&o, message, sizeof message), kVelmoraOk) << message;
    EXPECT_EQ(client->doLaunchId(), 1u);
    EXPECT_EQ(callback.WaitFor(1), std::vector<bool>{true});
    // Refused while running: it goes on with what it had.
    const std::string elsewhere = "ftp://u:pw@gw.example/x?token=t";
    o.gatewayUrl = elsewhere.c_str();
    EXPECT_EQ(client->initWithOptions(&o, message, sizeof message), kVelmoraRefused);
    EXPECT_STREQ(message,
                 "gatewayUrl=ftp://gw.example/x is not an http:// or https:// URL with a host");
    EXPECT_EQ(client->doLaunchId(), 2u);
    EXPECT_EQ(callback.WaitFor(2), (std::vector<bool>{true, true}));
    client->release();
    EXPECT_EQ(gateway.server.Received().size(), 2u);
    EXPECT_NE(ReadFile(dir_ / "httpVelmora.log")
                  .find("]err CVelmoraImpl::init refused, the client goes on as it was: "
                        "gatewayUrl=ftp://gw.example/x is not"),
              std::string::npos);
}

// The sink gets the lines at and above the level asked, on the client's log
// writer thread (neither the host's nor the worker's), with or without the
// file; the start-up line names the library's version, which the control
// view gives too.
TEST_F(HostOptionsTest, TheSinkGetsLinesOnTheWriterThreadAtTheLevelAsked) {
    Gateway gateway;
    const std::string url = gateway.Url();
    for (const int32_t level : {kVelmoraLogInfo, kVelmoraLogError}) {
        SCOPED_TRACE(level);
        Sink sink;
        Callback callback;
        IVelmoraControl* client = Make(&callback);
        ASSERT_NE(client, nullptr);
        EXPECT_STREQ(client->libraryVersion(), VELMORA_VERSION);
        EXPECT_EQ(client->libraryVersionNumber(), static_cast<uint32_t>(VELMORA_VERSION_NUMBER));
        VelmoraOptions o;
        o.gatewayUrl = url.c_str();
        o.logDir = dirText_.c_str();
        o.logToFile = 0;
        o.logLevel = level;
        o.logSink = Sink::Take;
        o.logSinkContext = &sink;
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(client->initWithOptions(&o, nullptr, 0), kVelmoraOk);
        // With no file there is no path to print.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        gateway.failing = level == kVelmoraLogError;
        EXPECT_EQ(client->doLaunchId(), 1u);
        callback.WaitFor(1);
        client->release();

        const std::vector<SinkLine> lines = sink.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_FALSE(sink.unterminated());
        std::set<int32_t> levels;
        for (const SinkLine& l : lines) {
            levels.insert(l.level);
            EXPECT_EQ(l.thread, lines[0].thread);
            EXPECT_NE(l.thread, common::current_thread_id());
            EXPECT_EQ(callback.threads.count(l.thread), 0u) << "a line on the worker thread";
        }
        EXPECT_EQ(callback.threads.size(), 1u);
        if (level == kVelmoraLogInfo) {
            EXPECT_EQ(levels, (std::set<int32_t>{kVelmoraLogInfo, kVelmoraLogAction}));
            EXPECT_EQ(lines[0].level, kVelmoraLogAction);
            EXPECT_NE(lines[0].text.find("CVelmoraImpl::init "), std::string::npos);
            EXPECT_NE(lines[0].text.find(" version=" VELMORA_VERSION " dir="), std::string::npos)
                << lines[0].text;
        } else {
            EXPECT_EQ(levels, std::set<int32_t>{kVelmoraLogError});
            EXPECT_NE(lines.back().text.find("http req failed"), std::string::npos)
                << lines.back().text;
        }
        EXPECT_FALSE(fs::exists(dir_ / "httpVelmora.log"));
    }
}

// Ids: each request's id is the one it carries to the gateway, refused
// requests take one too, and a proxy-list reply echoes its request's. The
// guid of a launch goes with every request made after it, also one made at
// once, before the launch's reply came.
TEST_F(HostOptionsTest, RequestIdsAndTheGuidOfALaunchJustMade) {
    Gateway gateway;
    const std::string url = gateway.Url();
    Callback callback;
    IVelmoraControl* client = Make(&callback);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->reportDetailV2Id(1, "before init", nullptr, 0, nullptr, 0), 0u);
    const VelmoraOptions o = QuietOptions(url);
    ASSERT_EQ(client->initWithOptions(&o, nullptr, 0), kVelmoraOk);

    VpListRecord record;
    record.myUid = 7;
    record.streamName = "s1";
    record.streamNameLen = 2;
    const uint32_t launch = client->doLaunchId();
    const uint32_t metric = client->reportDetailV2Id(7, "fps", nullptr, 0, nullptr, 0);
    const uint32_t refused = client->requestKovaVpListRecordId(nullptr);
    const uint32_t vpList = client->requestKovaVpListRecordId(&record);
    const uint32_t p2p = client->reqAudienceP2PVPListTextId("s1", 2, 2000000, 7);
    EXPECT_EQ(std::vector<uint32_t>({launch, metric, refused, vpList, p2p}),
              std::vector<uint32_t>({1, 2, 3, 4, 5}));
    EXPECT_EQ(callback.WaitFor(5), (std::vector<bool>{true, true, false, true, true}));
    client->release();

    const std::vector<ReceivedRequest> received = gateway.server.Received();
    ASSERT_EQ(received.size(), 4u);
    const uint32_t sent[] = {launch, metric, vpList, p2p};
    for (size_t i = 0; i < received.size(); ++i)
        EXPECT_EQ(static_cast<uint32_t>(Decoded(received[i]).iSeq), sent[i]);
    ASSERT_EQ(callback.respIds.size(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(callback.respIds[0]), vpList);
    ASSERT_EQ(callback.guids.size(), 1u);
    EXPECT_EQ(HeaderValue(received[0], "Kv-Guid"), "");
    for (size_t i = 1; i < received.size(); ++i)
        EXPECT_EQ(HeaderValue(received[i], "Kv-Guid"), callback.guids[0]) << i;
}

// A launch reply whose texts hold CR LF and a well-formed line, a stream
// name that does, and a gateway URL with a user, a password and a query:
// the log shows none of it as a line of its own, and neither the password
// nor the query.
TEST_F(HostOptionsTest, ForgedLinesAndCredentialsLeaveNoTrace) {
    const std::string forged = "\r\n[2026-01-01 00:00:00 000][pid:1     ][tid:1     ]inf forged";
    LoopbackServer server;
    server.SetResponder([&](const ReceivedRequest& r) {
        const taf::WupPacket in = Decoded(r);
        KOVA::LiveLaunchRsp rsp;
        rsp.sGuid = "guid" + forged;
        rsp.sClientIp = "1.2.3.4" + forged;
        KOVA::LiveProxyEntry entry;
        entry.sProxy = {"proxy" + forged};
        rsp.vProxyList = {entry};
        Reply reply;
        reply.body = taf::WupPacket::encodeReply(in.ServantName, in.FuncName, in.iSeq, 0, rsp);
        return reply;
    });
    const std::string url =
        "http://ann:topsecret@127.0.0.1:" + std::to_string(server.port()) + "/gw?token=sekrit";
    Callback callback;
    IVelmoraControl* client = Make(&callback);
    ASSERT_NE(client, nullptr);
    const VelmoraOptions o = QuietOptions(url);
    ASSERT_EQ(client->initWithOptions(&o, nullptr, 0), kVelmoraOk);
    client->doLaunchId();
    const std::string stream = "stream" + forged;
    client->reqAudienceP2PVPListTextId(stream.data(), static_cast<uint32_t>(stream.size()), 1, 1);
    EXPECT_EQ(callback.WaitFor(2), (std::vector<bool>{true, true}));
    client->release();
    ASSERT_EQ(server.Received().size(), 2u);
    EXPECT_EQ(server.Received()[0].requestLine, "POST /gw?token=sekrit HTTP/1.1");

    const std::string log = ReadFile(dir_ / "httpVelmora.log");
    EXPECT_EQ(log.find("topsecret"), std::string::npos) << log;
    EXPECT_EQ(log.find("ann:"), std::string::npos) << log;
    EXPECT_EQ(log.find("sekrit"), std::string::npos) << log;
    EXPECT_NE(log.find("_sendUrlRequest url= http://127.0.0.1:" + std::to_string(server.port()) +
                       "/gw, "),
              std::string::npos)
        << log;
    for (const std::string& line : PhysicalLines(log))
        EXPECT_EQ(line.rfind("[2026-01-01", 0), std::string::npos) << line;
    const std::string escaped = "\\r\\n[2026-01-01 00:00:00 000][pid:1     ][tid:1     ]inf forged";
    for (const char* value : {"sGuid: guid", "\tproxy", "sClientIp: 1.2.3.4", "streamName: stream"})
        EXPECT_NE(log.find(std::string(value) + escaped), std::string::npos) << value << "\n"
                                                                             << log;
}

}  // namespace
