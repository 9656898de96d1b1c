#include "common/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

common::log_stamp FixedStamp() {
    return common::log_stamp{{2026, 3, 5, 7, 8, 9, 4}, 42, 7};
}

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("velmora_logger_test_" + std::to_string(common::current_process_id()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "httpVelmora.log").string();
    }
    void TearDown() override {
        common::set_current_logger(nullptr);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    std::string path_;
};

TEST_F(LoggerTest, LineFormatWithFixedStamp) {
    auto log = std::make_shared<common::logger>(path_, 0, FixedStamp);
    { common::logger_stream(log, common::kLogInfo) << "hello"; }
    log->shutdown();
    EXPECT_EQ(ReadFile(path_), "[2026-03-05 07:08:09 004][pid:42    ][tid:7     ]inf hello\r\n");
}

TEST(LoggerFormat, LevelTags) {
    const struct {
        int32_t level;
        const char* tag;
    } cases[] = {{-3, "dbg"}, {0, "dbg"}, {1, "inf"}, {2, "act"},
                 {3, "war"},  {4, "err"}, {9, "err"}};
    for (const auto& c : cases) EXPECT_STREQ(common::level_tag(c.level), c.tag) << c.level;
}

TEST(LoggerFormat, PrefixNeverExceeds63Characters) {
    common::log_stamp s{{99999, 12, 31, 23, 59, 59, 999}, 4000000000u, 4000000000u};
    EXPECT_LE(common::format_log_prefix(s, 4).size(), 63u);
}

TEST(LoggerFormat, PrefixIsWhatPrintfWrites) {
    const common::log_stamp stamps[] = {
        {{2026, 3, 5, 7, 8, 9, 4}, 42, 7},
        {{0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {{1999, 12, 31, 23, 59, 59, 999}, 999999, 1234567},
        {{-5, -1, 10, 100, -10, 7, -45}, 123456, 0},
        {{12345, 1, 1, 1, 1, 1, 1000}, 4000000000u, 2147483648u},
        {{99999, 12, 31, 23, 59, 59, 999}, 4294967295u, 2147483647u},
    };
    for (const auto& s : stamps) {
        for (int32_t level : {-1, 1, 2, 4, 7}) {
            char expected[64];
            std::snprintf(expected, sizeof expected,
                          "[%04d-%02d-%02d %02d:%02d:%02d %03d][pid:%-6d][tid:%-6d]%s ",
                          s.time.year, s.time.month, s.time.day, s.time.hour, s.time.minute,
                          s.time.second, s.time.millisecond, static_cast<int>(s.pid),
                          static_cast<int>(s.tid), common::level_tag(level));
            EXPECT_EQ(common::format_log_prefix(s, level), expected);
        }
    }
}

TEST_F(LoggerTest, LinesReachTheFileWhileTheLoggerRuns) {
    // Each line must arrive on its own, whether the writer is busy or asleep
    // when it is queued: nothing waits for more lines or for shutdown.
    auto log = std::make_shared<common::logger>(path_, 0, FixedStamp);
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        { common::logger_stream(log, 1) << "line " << i; }
        expected += "[2026-03-05 07:08:09 004][pid:42    ][tid:7     ]inf line " +
                    std::to_string(i) + "\r\n";
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ReadFile(path_) != expected && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(ReadFile(path_), expected);
    }
    log->shutdown();
}

TEST_F(LoggerTest, MinLevelDiscardsLowerLinesAndEmptyStreamsCommitNothing) {
    auto log = std::make_shared<common::logger>(path_, 2, FixedStamp);
    { common::logger_stream(log, 1) << "dropped"; }
    { common::logger_stream s(log, 2); }
    { common::logger_stream(log, 2) << "kept"; }
    EXPECT_EQ(log->line_count(), 1u);
    log->shutdown();
    EXPECT_EQ(ReadFile(path_), "[2026-03-05 07:08:09 004][pid:42    ][tid:7     ]act kept\r\n");
}

TEST_F(LoggerTest, EndlPutsNewlineIntoTheLine) {
    auto log = std::make_shared<common::logger>(path_, 0, FixedStamp);
    { common::logger_stream(log, 1) << "a" << std::endl << 5; }
    log->shutdown();
    EXPECT_EQ(ReadFile(path_), "[2026-03-05 07:08:09 004][pid:42    ][tid:7     ]inf a\n5\r\n");
}

TEST_F(LoggerTest, ShutdownDrainsEveryQueuedLine) {
    auto log = std::make_shared<common::logger>(path_, 0, FixedStamp);
    for (int i = 0; i < 2000; ++i) common::logger_stream(log, 1) << "line " << i;
    log->shutdown();
    std::string text = ReadFile(path_);
    size_t lines = 0;
    for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", p + 2))
        ++lines;
    EXPECT_EQ(lines, 2000u);
    EXPECT_NE(text.find("inf line 1999\r\n"), std::string::npos);
}

TEST_F(LoggerTest, ManyThreadsLoseNoLine) {
    auto log = std::make_shared<common::logger>(path_, 0);
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kLines; ++i) common::logger_stream(log, 1) << "t" << t << "-" << i;
        });
    for (auto& th : threads) th.join();
    log->shutdown();
    std::istringstream in(ReadFile(path_));
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) seen.insert(line.substr(line.find("inf ") + 4));
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(log->line_count(), static_cast<uint64_t>(kThreads * kLines));
}

TEST_F(LoggerTest, AppendsToAnExistingFile) {
    { std::ofstream(path_, std::ios::binary) << "old\r\n"; }
    auto log = std::make_shared<common::logger>(path_, 0, FixedStamp);
    { common::logger_stream(log, 4) << "new"; }
    log->shutdown();
    EXPECT_EQ(ReadFile(path_),
              "old\r\n[2026-03-05 07:08:09 004][pid:42    ][tid:7     ]err new\r\n");
}

TEST_F(LoggerTest, EmptyPathAcceptsNothingAndFailedFileStaysBounded) {
    auto empty = std::make_shared<common::logger>("", 0);
    { common::logger_stream(empty, 1) << "nowhere"; }
    empty->shutdown();

    // A directory cannot be opened as a file: the writer ends at the first line
    // and later lines are dropped rather than queued forever.
    auto failed = std::make_shared<common::logger>(dir_.string(), 0);
    for (int i = 0; i < 100; ++i) common::logger_stream(failed, 1) << "x";
    failed->shutdown();
    EXPECT_EQ(failed->line_count(), 100u);
    EXPECT_TRUE(fs::is_directory(dir_));
}

TEST_F(LoggerTest, ProcessLoggerCanBeReplacedWhileOthersLog) {
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        while (!stop.load()) common::log_line(1) << "busy";
    });
    for (int i = 0; i < 20; ++i) {
        common::set_current_logger(std::make_shared<common::logger>(path_, 0));
        common::set_current_logger(nullptr);
    }
    stop.store(true);
    producer.join();
    // Logging with no process logger does nothing and does not fail.
    common::log_line(4) << "ignored";
    EXPECT_EQ(common::current_logger(), nullptr);
}

}  // namespace
