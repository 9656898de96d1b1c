#include "client/velmora_impl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/no_std_string_host.h"
#include "client/platform.h"
#include "client/settings.h"
#include "common/logger.h"
#include "common/sys.h"
#include "common/testing/read_file.h"
#include "common/testing/temp_dir.h"
#include "velmora/version.h"

namespace fs = std::filesystem;
using velmora::testing::ReadFile;

namespace {

class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override { logPath_ = logFilePath(dir_.string()); }
    velmora::testing::TempDir temp_{"velmora_client"};
    const fs::path dir_ = temp_.path();
    std::string logPath_;
};

TEST_F(ClientTest, CreateAndReleaseWithoutInitWritesNothing) {
    testing::internal::CaptureStdout();
    IVelmora* v = CreateInstance_Velmora();
    v->release();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists(logPath_));
}

TEST_F(ClientTest, InitWritesStdoutLineStartupLineAndFillsTables) {
    auto* c = new CVelmoraImpl();
    testing::internal::CaptureStdout();
    c->init(dir_.string().c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nlog file " + logPath_ + "\n");
    EXPECT_EQ(c->userAgentText(), "vexar_exe&1.0.0&official");
    ServantInfo s;
    std::string url;
    EXPECT_TRUE(c->tables().resolve(2, &s, &url));
    EXPECT_EQ(url, readClientSettings().gatewayUrl);
    c->release();

    std::string log = ReadFile(logPath_);
    std::string expected =
        "act CVelmoraImpl::init " + osDescription() + " version=" VELMORA_VERSION " dir=";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    std::u8string cwd = fs::current_path().u8string();
    EXPECT_NE(log.find(std::string(cwd.begin(), cwd.end()) + "\r\n"), std::string::npos) << log;
}

// A working directory that cannot be read (deleted under the process) costs
// the start-up line only its directory: the log is on the path as given, and
// the client is initialised.
TEST_F(ClientTest, InitWithAnUnreadableWorkingDirectory) {
    const fs::path home = fs::current_path();
    struct Restore {
        fs::path home;
        ~Restore() { fs::current_path(home); }
    } restore{home};
    const fs::path doomed = dir_ / "doomed";
    fs::create_directories(doomed);
    fs::current_path(doomed);
    std::error_code busy;
    if (!fs::remove(doomed, busy))
        GTEST_SKIP() << "this system does not remove the working directory: " << busy.message();

    auto* c = new CVelmoraImpl();
    testing::internal::CaptureStdout();
    c->init(dir_.string().c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c->tables().servantCount(), 18u);
    c->release();

    const std::string log = ReadFile(logPath_);
    EXPECT_NE(log.find("act CVelmoraImpl::init " + osDescription() +
                       " version=" VELMORA_VERSION " dir=\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("err CVelmoraImpl::init the current directory cannot be read: "),
              std::string::npos)
        << log;
}

TEST_F(ClientTest, SecondInitRecreatesTheLoggerAndKeepsTheRows) {
    auto* c = new CVelmoraImpl();
    testing::internal::CaptureStdout();
    c->init(dir_.string().c_str());
    auto first = c->currentLogger();
    c->init(dir_.string().c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_NE(c->currentLogger(), first);
    EXPECT_EQ(c->tables().servantCount(), 18u);
    EXPECT_EQ(c->tables().hostCount(), 1u);
    first.reset();
    c->release();
    // One start-up line for each init, both in the file of the second.
    std::string log = ReadFile(logPath_);
    size_t startLines = 0;
    for (size_t at = 0; (at = log.find("act CVelmoraImpl::init ", at)) != std::string::npos; ++at)
        ++startLines;
    EXPECT_EQ(startLines, 2u) << log;
}

// Each client logs into its own log, which only its own release ends: the
// other's lines go on, none of them into the first one's file.
TEST_F(ClientTest, EachClientHasItsOwnLog) {
    const fs::path dirB = dir_ / "b";
    fs::create_directories(dirB);
    IVelmora* a = CreateInstance_Velmora();
    IVelmora* b = CreateInstance_Velmora();
    testing::internal::CaptureStdout();
    a->init(dir_.string().c_str());
    b->init(dirB.string().c_str());
    testing::internal::GetCapturedStdout();
    velmoraP2P(a)->reqAudienceP2PVPList("from-a", 1, 1);
    a->release();
    velmoraP2P(b)->reqAudienceP2PVPList("from-b", 2, 2);
    b->release();
    const std::string logA = ReadFile(logPath_);
    const std::string logB = ReadFile(logFilePath(dirB.string()));
    EXPECT_NE(logA.find("streamName: from-a "), std::string::npos) << logA;
    EXPECT_EQ(logA.find("from-b"), std::string::npos) << logA;
    EXPECT_NE(logB.find("streamName: from-b "), std::string::npos) << logB;
    EXPECT_EQ(logB.find("from-a"), std::string::npos) << logB;
}

TEST_F(ClientTest, SeventhSlotIsReachedThroughTheHostInterface) {
    IVelmora* v = CreateInstance_Velmora();
    testing::internal::CaptureStdout();
    v->init(dir_.string().c_str());
    testing::internal::GetCapturedStdout();
    velmoraP2P(v)->reqAudienceP2PVPList("stream-x", 2000000, 77);
    v->release();
    std::string log = ReadFile(logPath_);
    EXPECT_NE(log.find("inf CVelmoraImpl::reqAudienceP2PVPList [p2p]: streamName: stream-x rate: "
                       "2000000 uid:77\r\n"),
              std::string::npos)
        << log;
}

// The host's file sees slots 3 and 6 as placeholders; its calls still reach
// slots 7 and 8, which log what the std::string slots log.
TEST_F(ClientTest, TextSlotsAreReachedFromAHostWithoutTheCxxLibrary) {
    IVelmora* v = CreateInstance_Velmora();
    testing::internal::CaptureStdout();
    v->init(dir_.string().c_str());
    testing::internal::GetCapturedStdout();
    requestThroughTextSlots(v);
    v->release();
    std::string log = ReadFile(logPath_);
    EXPECT_NE(log.find("inf CVelmoraImpl::requestKovaVpList is265:0, isAnchor:1, appId:66, "
                       "codeRate:2000, myUid:31, sid:0, imsi:0, useCase:0, streamNames:ab\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("inf CVelmoraImpl::reqAudienceP2PVPList [p2p]: streamName: stream-y rate: "
                       "2000000 uid:78\r\n"),
              std::string::npos)
        << log;
}

TEST_F(ClientTest, InitTakesTheLogSizeLimitFromTheEnvironment) {
    const struct {
        const char* value;
        bool rotates;
        bool complains;
    } cases[] = {
        {"2000", true, false},
        {"0", false, false},  // no limit
        {"2k", false, true},  // the default, 20 MiB
        {"-1", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        common::set_environment_variable("VELMORA_LOG_MAX_BYTES", c.value);
        auto* client = new CVelmoraImpl();
        testing::internal::CaptureStdout();
        client->init(dir_.string().c_str());
        testing::internal::GetCapturedStdout();
        {
            common::log_binding bind(&client->logChannelForTesting());
            for (int i = 0; i < 100; ++i)
                common::log_line(common::kLogInfo) << std::string(60, 'x');
        }
        client->release();
        EXPECT_EQ(fs::exists(logPath_ + ".1"), c.rotates);
        const std::string log = ReadFile(logPath_ + ".1") + ReadFile(logPath_);
        const std::string complaint = std::string("err CVelmoraImpl::init VELMORA_LOG_MAX_BYTES=") +
                                      c.value +
                                      " is not a whole number of bytes, using 20971520\r\n";
        EXPECT_EQ(log.find(complaint) != std::string::npos, c.complains) << log.substr(0, 400);
        fs::remove(logPath_);
        fs::remove(logPath_ + ".1");
    }
    common::set_environment_variable("VELMORA_LOG_MAX_BYTES", "");
}

}  // namespace
