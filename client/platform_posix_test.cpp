// The user's own log folder on POSIX (the XDG base directories), and the
// rights of what the library makes there: a client given no log folder logs
// there, never at the root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/platform.h"
#include "client/velmora_impl.h"
#include "common/sys.h"
#include "common/testing/read_file.h"
#include "common/testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class UserLogDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"XDG_STATE_HOME", "HOME"}) {
            const char* value = std::getenv(name);
            saved_.push_back(value ? value : "");
        }
    }
    void TearDown() override {
        common::set_environment_variable("XDG_STATE_HOME", saved_[0]);
        common::set_environment_variable("HOME", saved_[1]);
    }
    velmora::testing::TempDir temp_{"velmora_user_log_dir"};
    const fs::path dir_ = temp_.path();
    std::vector<std::string> saved_;
};

TEST_F(UserLogDirTest, XdgStateHomeThenTheHomeFolder) {
    common::set_environment_variable("XDG_STATE_HOME", (dir_ / "state").string());
    EXPECT_EQ(userLogDir(), (dir_ / "state" / "velmora").string());
    EXPECT_EQ(Mode(dir_ / "state"), 0700u);
    EXPECT_EQ(Mode(dir_ / "state" / "velmora"), 0700u);

    // Not absolute, or not set: ignored, as the XDG base directories say.
    common::set_environment_variable("HOME", (dir_ / "home").string());
    for (const char* state : {"relative/state", ""}) {
        SCOPED_TRACE(state);
        common::set_environment_variable("XDG_STATE_HOME", state);
        EXPECT_EQ(userLogDir(), (dir_ / "home" / ".local" / "state" / "velmora").string());
        EXPECT_TRUE(fs::is_directory(dir_ / "home" / ".local" / "state" / "velmora"));
    }
}

// init without a folder (null or "") logs into the user's folder, in a file
// only its owner can read.
TEST_F(UserLogDirTest, AClientGivenNoFolderLogsThereInAFileOfItsOwnersAlone) {
    common::set_environment_variable("XDG_STATE_HOME", dir_.string());
    const fs::path log = dir_ / "velmora" / "httpVelmora.log";
    for (const char* given : {static_cast<const char*>(nullptr), ""}) {
        auto* client = new CVelmoraImpl();
        ::testing::internal::CaptureStdout();
        client->init(given);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nlog file " + log.string() + "\n");
        client->release();
        EXPECT_NE(velmora::testing::ReadFile(log).find("act CVelmoraImpl::init "),
                  std::string::npos);
        EXPECT_EQ(Mode(log), 0600u);
        fs::remove(log);
    }
}

}  // namespace
