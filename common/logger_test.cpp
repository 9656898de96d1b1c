#include "common/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/file_faults.h"
#include "common/testing/read_file.h"
#include "common/testing/temp_dir.h"
#include "common/testing/under_wine.h"

namespace fs = std::filesystem;
using velmora::testing::ReadFile;

namespace {

common::log_stamp FixedStamp() {
    return common::log_stamp{{2026, 3, 5, 7, 8, 9, 4}, 42, 7};
}

// The texts of the lines of a log file (what follows the level tag), after
// checking that every line is whole.
std::vector<std::string> LineTexts(const fs::path& p) {
    const std::string text = ReadFile(p);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end = text.find("\r\n"); end != std::string::npos;
         start = end + 2, end = text.find("\r\n", start)) {
        const std::string line = text.substr(start, end - start);
        const size_t tag = line.find("]inf ");
        EXPECT_NE(tag, std::string::npos) << "a broken line in " << p << ": " << line;
        if (tag != std::string::npos) out.push_back(line.substr(tag + 5));
    }
    EXPECT_EQ(start, text.size()) << "a line cut short at the end of " << p;
    return out;
}

// Lines "w<writer>-<number>" with the number zero-padded, so that each has
// the same length. `lines` is what the files hold, oldest file first: every
// writer's lines must be there once each and in order.
void ExpectEveryLineOnceInOrder(const std::vector<std::string>& lines, int writers,
                                int per_writer) {
    std::map<int, int> next;  // writer -> number of the line expected next
    for (const std::string& l : lines) {
        int w = -1, n = -1;
        ASSERT_EQ(std::sscanf(l.c_str(), "w%d-%d", &w, &n), 2) << l;
        ASSERT_EQ(n, next[w]) << "writer " << w << " out of order or lost a line";
        next[w] = n + 1;
    }
    ASSERT_EQ(next.size(), static_cast<size_t>(writers));
    for (const auto& [w, n] : next) EXPECT_EQ(n, per_writer) << "writer " << w;
}

std::string Numbered(int writer, int n) {
    char text[32];
    std::snprintf(text, sizeof text, "w%d-%05d", writer, n);
    return text;
}

// Bytes of one such line as the logger writes it with FixedStamp.
uint64_t NumberedLineBytes() {
    return common::format_log_prefix(FixedStamp(), common::kLogInfo).size() +
           Numbered(0, 0).size() + 2;
}

// Waits until `done` holds (for at most a minute); returns whether it does.
bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// The lines of a log file as "<tag> <text>", without their stamps.
std::vector<std::string> TaggedLines(const fs::path& p) {
    const std::string text = ReadFile(p);
    std::vector<std::string> out;
    const size_t prefix = common::format_log_prefix(FixedStamp(), 1).size() - 4;
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
         start = end + 2)
        out.push_back(text.substr(start + prefix, end - start - prefix));
    return out;
}

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override { path_ = (dir_ / "httpVelmora.log").string(); }
    velmora::testing::TempDir temp_{"velmora_logger_test"};
    const fs::path dir_ = temp_.path();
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

    // A directory cannot be opened as a file: lines wait for it up to the
    // backlog, and shutdown does not wait for it.
    auto failed = std::make_shared<common::logger>(dir_.string(), 0);
    for (int i = 0; i < 100; ++i) common::logger_stream(failed, 1) << "x";
    failed->shutdown();
    EXPECT_EQ(failed->line_count(), 100u);
    EXPECT_TRUE(fs::is_directory(dir_));
}

// A write that fails (see WriteBlocker) loses nothing: the lines wait, and
// the writer, trying again by itself, writes them all once the file takes
// writes again.
TEST_F(LoggerTest, AFailedWriteIsTriedAgainUntilTheFileTakesTheLines) {
    auto log = std::make_shared<common::logger>(path_, 0, FixedStamp);
    { common::logger_stream(log, 1) << "before"; }
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(path_).find("before") != std::string::npos; }));
    {
        velmora::testing::WriteBlocker blocker(path_);
        if (!blocker.blocking()) GTEST_SKIP() << blocker.why_not();
        for (int i = 0; i < 20; ++i) common::logger_stream(log, 1) << Numbered(0, i);
        ASSERT_TRUE(WaitUntil([&] { return log->writing_fails(); }));
        for (int i = 20; i < 40; ++i) common::logger_stream(log, 1) << Numbered(0, i);
    }
    ASSERT_TRUE(WaitUntil([&] { return TaggedLines(path_).size() == 41; }));
    EXPECT_FALSE(log->writing_fails());
    log->shutdown();
    std::vector<std::string> lines = LineTexts(path_);
    ASSERT_EQ(lines.front(), "before");
    lines.erase(lines.begin());
    ExpectEveryLineOnceInOrder(lines, 1, 40);
}

// While the file fails, lines past the backlog are dropped; when writing
// resumes, one line in their place says how many.
TEST_F(LoggerTest, LinesPastTheBacklogAreDroppedAndCounted) {
    auto log = std::make_shared<common::logger>(path_, 0, FixedStamp, 0, 200);
    {
        velmora::testing::WriteBlocker blocker(path_);
        if (!blocker.blocking()) GTEST_SKIP() << blocker.why_not();
        { common::logger_stream(log, 1) << "first"; }
        ASSERT_TRUE(WaitUntil([&] { return log->writing_fails(); }));
        for (int i = 0; i < 50; ++i) common::logger_stream(log, 1) << Numbered(0, i);
    }
    ASSERT_TRUE(WaitUntil([&] { return !log->writing_fails(); }));
    { common::logger_stream(log, 1) << "after"; }
    log->shutdown();

    const std::vector<std::string> lines = TaggedLines(path_);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "inf first");
    EXPECT_EQ(lines.back(), "inf after");
    // The lines kept come first, in order; the count stands for the rest.
    const size_t kept = lines.size() - 3;
    for (size_t i = 0; i < kept; ++i) EXPECT_EQ(lines[1 + i], "inf " + Numbered(0, int(i)));
    EXPECT_LT(kept, 50u);
    EXPECT_EQ(lines[lines.size() - 2], "err " + std::to_string(50 - kept) +
                                           " lines dropped while the log could not be written");
}

// A log deleted while it is written is started afresh at its path (on
// Windows the deleted file stays "delete pending" while the logger's handle
// is open, and what is written to it would vanish).
TEST_F(LoggerTest, ADeletedLogIsStartedAfresh) {
    if (!velmora::testing::DeletedOpenFilesShow(dir_.string()))
        GTEST_SKIP() << "a deleted file does not show as deleted through an open handle here "
                        "(Wine does not report it; Windows reports it as delete pending)";
    auto log = std::make_shared<common::logger>(path_, 0, FixedStamp);
    { common::logger_stream(log, 1) << "one"; }
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(path_).find("one") != std::string::npos; }));
    ASSERT_TRUE(fs::remove(path_));
    { common::logger_stream(log, 1) << "two"; }
    log->shutdown();
    EXPECT_EQ(LineTexts(path_), (std::vector<std::string>{"two"}));
}

TEST_F(LoggerTest, AChannelsLoggerCanBeReplacedWhileItsThreadsLog) {
    common::log_channel channel;
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        common::log_binding bind(&channel);
        while (!stop.load()) common::log_line(1) << "busy";
    });
    for (int i = 0; i < 20; ++i) {
        channel.set(std::make_shared<common::logger>(path_, 0));
        channel.set(nullptr);
    }
    stop.store(true);
    producer.join();
    // Logging with no logger does nothing and does not fail.
    common::log_binding bind(&channel);
    common::log_line(4) << "ignored";
    EXPECT_FALSE(common::log_wanted(4));
}

// Each thread writes to the channel it is bound to, the innermost binding
// while it lasts; a thread bound to none writes nowhere.
TEST_F(LoggerTest, LinesGoToTheChannelOfTheirThread) {
    const std::string path_b = (dir_ / "b.log").string();
    common::log_channel a, b;
    a.set(std::make_shared<common::logger>(path_, 0, FixedStamp));
    b.set(std::make_shared<common::logger>(path_b, 2, FixedStamp));
    common::log_line(1) << "unbound";
    {
        common::log_binding bindA(&a);
        common::log_line(1) << "a1";
        {
            common::log_binding bindB(&b);
            EXPECT_FALSE(common::log_wanted(1));  // b's threshold is 2
            EXPECT_TRUE(common::log_wanted(2));
            common::log_line(1) << "b below its level";
            common::log_line(2) << "b1";
            std::thread([&] { common::log_line(2) << "another thread, unbound"; }).join();
        }
        common::log_line(1) << "a2";
    }
    common::log_line(1) << "unbound again";
    EXPECT_EQ(common::bound_log_channel(), nullptr);
    a.set(nullptr);
    b.set(nullptr);
    EXPECT_EQ(TaggedLines(path_), (std::vector<std::string>{"inf a1", "inf a2"}));
    EXPECT_EQ(TaggedLines(path_b), (std::vector<std::string>{"act b1"}));
}

// What a sink receives: each line at or above the threshold, its level (tags
// beyond 0..4 clamped as the tags are) and its text without the stamp, on
// the writer thread, in order, with or without a file; every line logged
// before shutdown has reached it when shutdown returns.
TEST_F(LoggerTest, TheSinkGetsEachLineOnTheWriterThread) {
    for (const bool withFile : {true, false}) {
        SCOPED_TRACE(withFile ? "with a file" : "without a file");
        struct Seen {
            int32_t level;
            std::string text;
            std::thread::id thread;
        };
        std::vector<Seen> seen;  // the writer's until shutdown has joined it
        common::logger::config config;
        config.path = withFile ? path_ : std::string();
        config.min_level = common::kLogInfo;
        config.stamp = FixedStamp;
        config.sink = [&](int32_t level, const std::string& text) {
            seen.push_back({level, text, std::this_thread::get_id()});
        };
        auto log = std::make_shared<common::logger>(std::move(config));
        std::thread::id otherId;
        std::thread([&] {
            otherId = std::this_thread::get_id();
            common::logger_stream(log, common::kLogAction) << "other thread";
        }).join();
        { common::logger_stream(log, common::kLogDebug) << "below the threshold"; }
        { common::logger_stream(log, common::kLogInfo) << "one"; }
        { common::logger_stream(log, 9) << "nine"; }
        { common::logger_stream(log, common::kLogError) << std::string("with\0nul", 8); }
        log->shutdown();

        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[0].level, common::kLogAction);
        EXPECT_EQ(seen[0].text, "other thread");
        EXPECT_EQ(seen[1].level, common::kLogInfo);
        EXPECT_EQ(seen[1].text, "one");
        EXPECT_EQ(seen[2].level, common::kLogError);
        EXPECT_EQ(seen[2].text, "nine");
        EXPECT_EQ(seen[3].text, std::string("with\0nul", 8));
        for (const Seen& s : seen) {
            EXPECT_NE(s.thread, std::this_thread::get_id());
            EXPECT_NE(s.thread, otherId);
            EXPECT_EQ(s.thread, seen[0].thread);
        }
        EXPECT_EQ(fs::exists(path_), withFile);
        if (withFile) {
            EXPECT_EQ(TaggedLines(path_),
                      (std::vector<std::string>{"act other thread", "inf one", "err nine",
                                                std::string("err with\0nul", 12)}));
        }
        fs::remove(path_);
    }
}

TEST_F(LoggerTest, BurstFromManyThreadsPassesTheLimitOnce) {
    // 6 writers x 400 lines make 1.6 limits: one rotation, and the fresh file
    // stays below the limit, so the two files hold everything.
    constexpr int kWriters = 6, kLines = 400;
    const uint64_t total = NumberedLineBytes() * kWriters * kLines;
    const uint64_t limit = total * 10 / 16;
    auto log = std::make_shared<common::logger>(path_, 0, FixedStamp, limit);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&log, w] {
            for (int i = 0; i < kLines; ++i) common::logger_stream(log, 1) << Numbered(w, i);
        });
    for (auto& t : threads) t.join();
    log->shutdown();

    const fs::path rotated = path_ + ".1";
    ASSERT_TRUE(fs::is_regular_file(rotated));
    EXPECT_GT(fs::file_size(rotated), limit);
    EXPECT_LE(fs::file_size(path_), limit);
    std::vector<std::string> lines = LineTexts(rotated);
    // The fresh file may be empty: a batch is never split, and the batch
    // that passed the limit may have held the rest of the burst.
    const std::vector<std::string> fresh = LineTexts(path_);
    lines.insert(lines.end(), fresh.begin(), fresh.end());
    ExpectEveryLineOnceInOrder(lines, kWriters, kLines);
}

TEST_F(LoggerTest, RotationReplacesTheOlderFileAndZeroMeansNoLimit) {
    { std::ofstream(path_ + ".1", std::ios::binary) << "older\r\n"; }
    const uint64_t line = NumberedLineBytes();
    {
        auto unlimited = std::make_shared<common::logger>(path_, 0, FixedStamp, 0);
        for (int i = 0; i < 300; ++i) common::logger_stream(unlimited, 1) << Numbered(0, i);
        unlimited->shutdown();
    }
    EXPECT_EQ(fs::file_size(path_), 300 * line);
    EXPECT_EQ(ReadFile(path_ + ".1"), "older\r\n");

    // The next logger finds the file past its limit at its first batch.
    auto limited = std::make_shared<common::logger>(path_, 0, FixedStamp, 100 * line);
    { common::logger_stream(limited, 1) << Numbered(0, 300); }
    limited->shutdown();
    std::vector<std::string> lines = LineTexts(path_ + ".1");
    EXPECT_EQ(lines.size(), 301u);
    EXPECT_EQ(fs::file_size(path_), 0u);
    ExpectEveryLineOnceInOrder(lines, 1, 301);
}

TEST_F(LoggerTest, FailedRenameKeepsLoggingAndIsTriedAgainLater) {
    // A directory in the way of the rename: it fails on every platform.
    fs::create_directory(path_ + ".1");
    const uint64_t line = NumberedLineBytes();
    auto log = std::make_shared<common::logger>(path_, 0, FixedStamp, 10 * line);
    for (int i = 0; i < 200; ++i) common::logger_stream(log, 1) << Numbered(0, i);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::file_size(path_) < 200 * line && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(fs::file_size(path_), 200 * line);
    EXPECT_TRUE(fs::is_directory(path_ + ".1"));

    // Once the obstacle is gone a later batch rotates; the few lines after
    // that stay below the limit.
    fs::remove(path_ + ".1");
    for (int i = 200; i < 205; ++i) common::logger_stream(log, 1) << Numbered(0, i);
    log->shutdown();
    ASSERT_TRUE(fs::is_regular_file(path_ + ".1"));
    std::vector<std::string> lines = LineTexts(path_ + ".1");
    EXPECT_GE(lines.size(), 200u);
    const std::vector<std::string> fresh = LineTexts(path_);
    lines.insert(lines.end(), fresh.begin(), fresh.end());
    ExpectEveryLineOnceInOrder(lines, 1, 205);
}

// Two loggers on one path hold two handles, as two processes sharing a log
// directory do: opened, locked and renamed independently.
TEST_F(LoggerTest, AWriterWhoseFileWasRotatedByAnotherFollowsThePath) {
    const uint64_t line = NumberedLineBytes();
    auto other = std::make_shared<common::logger>(path_, 0, FixedStamp, 0);
    { common::logger_stream(other, 1) << Numbered(1, 0); }
    // Waits until the line is written, so that the other writer's handle is
    // open and has written when the file is renamed under it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::file_size(path_) < line && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(fs::file_size(path_), line);

    auto rotating = std::make_shared<common::logger>(path_, 0, FixedStamp, 20 * line);
    for (int i = 0; i < 30; ++i) common::logger_stream(rotating, 1) << Numbered(0, i);
    rotating->shutdown();
    ASSERT_TRUE(fs::is_regular_file(path_ + ".1"));

    // No limit of its own: it still writes to the file on the path.
    { common::logger_stream(other, 1) << Numbered(1, 1); }
    other->shutdown();
    const std::vector<std::string> old_lines = LineTexts(path_ + ".1");
    ASSERT_FALSE(old_lines.empty());
    EXPECT_EQ(old_lines.front(), Numbered(1, 0));
    std::vector<std::string> fresh = LineTexts(path_);
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(fresh.back(), Numbered(1, 1));
}

TEST_F(LoggerTest, TwoWritersPassingTheLimitTogetherRotateOnce) {
    if (velmora::testing::UnderWine())
        GTEST_SKIP() << "Wine's appends through two handles at once overwrite each other "
                        "(Windows appends each write whole at the end of the file)";
    // Both writers find the file past the limit at about the same time; if
    // both renamed it, the second rename would throw away the first's file.
    constexpr int kWriters = 4, kLines = 500;  // per logger: two each
    const uint64_t total = NumberedLineBytes() * kWriters * kLines;
    const uint64_t limit = total * 10 / 16;
    auto a = std::make_shared<common::logger>(path_, 0, FixedStamp, limit);
    auto b = std::make_shared<common::logger>(path_, 0, FixedStamp, limit);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([log = w % 2 ? a : b, w] {
            for (int i = 0; i < kLines; ++i) common::logger_stream(log, 1) << Numbered(w, i);
        });
    for (auto& t : threads) t.join();
    a->shutdown();
    b->shutdown();
    std::vector<std::string> lines = LineTexts(path_ + ".1");
    const std::vector<std::string> fresh = LineTexts(path_);
    lines.insert(lines.end(), fresh.begin(), fresh.end());
    ExpectEveryLineOnceInOrder(lines, kWriters, kLines);
}

}  // namespace
