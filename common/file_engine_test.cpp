/*
 * Checks the engine against real files in a temporary directory. Make() writes the given bytes to
 * a file there and returns its path. Each test opens engines on such paths to check the open
 * modes, positioning on Append, reads and seeks, the 32-bit seek limit, and size() by name.
 */
#include "common/file_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class FileEngineTest : public ::testing::Test {
  protected:
    fs::path Make(const char* name, const std::string& content) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // temp_ is declared before dir_, so it is built first and dir_ can copy its path.
    velmora::testing::TempDir temp_{"velmora_fe"};
    const fs::path dir_ = temp_.path();
};

TEST_F(FileEngineTest, OpenModes) {
    QmFileEngine missing(dir_ / "missing");
    EXPECT_FALSE(missing.open(QmAbstractFileEngine::Read));
    EXPECT_FALSE(missing.isOpen());

    QmFileEngine created(dir_ / "created");
    ASSERT_TRUE(created.open(QmAbstractFileEngine::Write));
    created.close();
    EXPECT_TRUE(fs::exists(dir_ / "created"));

    QmFileEngine truncated(Make("full", "0123456789"));
    // Read|Truncate still empties the file: the POSIX engine opens it read-write with O_TRUNC, and
    // the Windows engine uses CREATE_ALWAYS.
    ASSERT_TRUE(truncated.open(QmAbstractFileEngine::Read | QmAbstractFileEngine::Truncate));
    EXPECT_EQ(truncated.size(), 0u);
    truncated.close();
}

TEST_F(FileEngineTest, AppendPositionsAtTheEndAndWrites) {
    QmFileEngine f(Make("a", "abc"));
    ASSERT_TRUE(f.open(QmAbstractFileEngine::Write | QmAbstractFileEngine::Append));
    // 3 is the length of "abc". Append moved the position to the end, and size() by name also
    // gives 3, so atEnd() holds.
    EXPECT_EQ(f.pos(), 3u);
    EXPECT_TRUE(f.atEnd());
    EXPECT_EQ(f.write("de", 2), 2u);
    EXPECT_EQ(f.size(), 5u);
    f.close();
}

TEST_F(FileEngineTest, ReadSeekAndEnd) {
    QmFileEngine f(Make("r", "hello world"));
    ASSERT_TRUE(f.open(QmAbstractFileEngine::Read));
    char buf[16] = {};
    EXPECT_EQ(f.read(buf, 5), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_TRUE(f.seek(6));
    // Asking for 16 bytes from position 6 of an 11-byte file yields the 5 bytes that are left.
    EXPECT_EQ(f.read(buf, 16), 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_TRUE(f.atEnd());
    EXPECT_EQ(f.read(buf, 16), 0u);
    // Positions are 32-bit signed distances from the start.
    EXPECT_FALSE(f.seek(0x80000000ull));
    // The low part is 0, so the engine does move to 0, but the nonzero high part alone makes
    // seek() return false.
    EXPECT_FALSE(f.seek(0x100000000ull));
    f.close();
    f.close();  // harmless
}

TEST_F(FileEngineTest, SizeGoesByNameNotHandle) {
    QmFileEngine open(Make("o", "xyz"));
    ASSERT_TRUE(open.open(QmAbstractFileEngine::Read));
    QmFileEngine other(dir_ / "nope");
    // A path that does not exist gives all ones, not 0.
    EXPECT_EQ(other.size(), ~uint64_t{0});
    EXPECT_EQ(open.size(), 3u);
    open.close();
}

}  // namespace
