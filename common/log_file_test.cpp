#include "common/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/testing/read_file.h"
#include "common/testing/temp_dir.h"

namespace fs = std::filesystem;
using velmora::testing::ReadFile;

namespace {

bool Write(common::log_file& f, const std::string& text) {
    return f.write(text.data(), text.size()) == text.size();
}

class LogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = (dir_ / "httpVelmora.log").string();
        rotated_ = path_ + ".1";
    }
    velmora::testing::TempDir temp_{"velmora_log_file_test"};
    const fs::path dir_ = temp_.path();
    std::string path_;
    std::string rotated_;
};

// Two handles on one path, as two processes sharing a log directory hold.
TEST_F(LogFileTest, AStaleWriterFollowsThePathInsteadOfRenamingAgain) {
    common::log_file a, b;
    a.open_append(path_);
    b.open_append(path_);
    ASSERT_TRUE(Write(a, "a1\n") && Write(b, "b1\n"));
    EXPECT_EQ(a.size(), 6u);
    ASSERT_EQ(a.rotate(rotated_), common::log_file::rotation::done);
    EXPECT_EQ(a.size(), 0u);

    // b still writes the renamed file; its own check of the limit must not
    // rename the fresh file over the first one.
    ASSERT_TRUE(Write(b, "b2\n"));
    EXPECT_EQ(b.rotate(rotated_), common::log_file::rotation::followed);
    EXPECT_EQ(ReadFile(rotated_), "a1\nb1\nb2\n");
    ASSERT_TRUE(Write(a, "a2\n") && Write(b, "b3\n"));
    EXPECT_EQ(ReadFile(path_), "a2\nb3\n");
    EXPECT_FALSE(a.follow_path());
    EXPECT_FALSE(b.follow_path());
}

TEST_F(LogFileTest, FollowPathReopensAMovedFileAndKeepsTheHandleWhenItCannot) {
    common::log_file f;
    f.open_append(path_);
    ASSERT_TRUE(Write(f, "one\n"));
    EXPECT_FALSE(f.follow_path());

    const fs::path away = dir_ / "moved.log";
    fs::rename(path_, away);
    EXPECT_TRUE(f.follow_path());
    ASSERT_TRUE(Write(f, "two\n"));
    EXPECT_EQ(ReadFile(path_), "two\n");

    // Nothing can be opened on the path: the lines go on to the old file.
    fs::rename(path_, away);
    fs::create_directory(path_);
    EXPECT_FALSE(f.follow_path());
    EXPECT_TRUE(Write(f, "three\n"));
    EXPECT_TRUE(f.good());
    EXPECT_EQ(ReadFile(away), "two\nthree\n");
}

TEST_F(LogFileTest, FailedRenameLeavesTheFileAsItWas) {
    fs::create_directory(rotated_);
    common::log_file f;
    f.open_append(path_);
    ASSERT_TRUE(Write(f, "kept\n"));
    EXPECT_EQ(f.rotate(rotated_), common::log_file::rotation::failed);
    EXPECT_TRUE(Write(f, "more\n"));
    EXPECT_EQ(ReadFile(path_), "kept\nmore\n");
    EXPECT_TRUE(fs::is_directory(rotated_));
}

}  // namespace
