// What other processes' handles do to a rotation on Windows, where a file
// cannot be renamed while someone holds it without FILE_SHARE_DELETE.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "common/log_file.h"
#include "common/testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using rotation = common::log_file::rotation;

// A handle as another program reading the log would hold it.
class Reader {
  public:
    Reader(const fs::path& p, DWORD share)
        : h_(::CreateFileW(p.wstring().c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~Reader() { close(); }
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    void close() {
        if (ok()) ::CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }
    std::string read_all() {
        std::string out;
        char buf[256];
        DWORD n = 0;
        while (::ReadFile(h_, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
        return out;
    }

  private:
    HANDLE h_;
};

bool Write(common::log_file& f, const std::string& text) {
    return f.write(text.data(), text.size());
}

std::string ReadFile(const fs::path& p) {
    Reader r(p, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    return r.read_all();
}

class LogFileWinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        file_.open_append(path_.string());
        ASSERT_TRUE(Write(file_, "first\r\n"));
    }
    void TearDown() override { file_.close(); }
    velmora::testing::TempDir dir_{"velmora_log_file_win_test"};
    const fs::path path_ = dir_ / "httpVelmora.log";
    const fs::path rotated_ = dir_ / "httpVelmora.log.1";
    common::log_file file_;
};

TEST_F(LogFileWinTest, AViewerThatDoesNotShareDeleteHoldsTheRotationOff) {
    Reader viewer(path_, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(viewer.ok());
    EXPECT_EQ(file_.rotate(rotated_.string()), rotation::failed);
    EXPECT_TRUE(Write(file_, "second\r\n"));
    EXPECT_EQ(viewer.read_all(), "first\r\nsecond\r\n");
    viewer.close();

    EXPECT_EQ(file_.rotate(rotated_.string()), rotation::done);
    EXPECT_TRUE(Write(file_, "third\r\n"));
    EXPECT_EQ(ReadFile(rotated_), "first\r\nsecond\r\n");
    EXPECT_EQ(ReadFile(path_), "third\r\n");
}

TEST_F(LogFileWinTest, AReaderThatSharesDeleteKeepsReadingTheRotatedFile) {
    Reader tail(path_, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(file_.rotate(rotated_.string()), rotation::done);
    EXPECT_TRUE(Write(file_, "second\r\n"));
    EXPECT_EQ(tail.read_all(), "first\r\n");
    EXPECT_EQ(ReadFile(path_), "second\r\n");
}

TEST_F(LogFileWinTest, AnOpenOlderFileIsNotReplacedUntilItIsClosed) {
    {
        common::log_file older;
        older.open_append(rotated_.string());
        Write(older, "older\r\n");
    }
    Reader reader(rotated_, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_TRUE(reader.ok());
    // A rename does not replace a file that is open, however it is shared.
    EXPECT_EQ(file_.rotate(rotated_.string()), rotation::failed);
    EXPECT_TRUE(Write(file_, "second\r\n"));
    EXPECT_EQ(reader.read_all(), "older\r\n");
    reader.close();

    EXPECT_EQ(file_.rotate(rotated_.string()), rotation::done);
    EXPECT_EQ(ReadFile(rotated_), "first\r\nsecond\r\n");
}

}  // namespace
