// Host text on Windows: a log directory the host passes in its ANSI code page
// (which is not UTF-8 here: the test entry runs under a non-UTF-8 locale)
// still gets its log file.
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client/platform.h"
#include "client/velmora_impl.h"
#include "common/logger.h"
#include "common/testing/temp_dir.h"
#include "common/text_win.h"

namespace fs = std::filesystem;

namespace {

bool isValidUtf8(const std::string& text) {
    return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                 static_cast<int>(text.size()), nullptr, 0) > 0;
}

// `text` in the ANSI code page, or empty when the code page cannot spell it.
std::string toAnsi(const std::wstring& text) {
    BOOL usedDefault = FALSE;
    const int n =
        ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0, nullptr, &usedDefault);
    if (n <= 0 || usedDefault) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                          out.data(), n, nullptr, nullptr);
    return out;
}

// A non-ASCII name that the ANSI code page spells in bytes that are not
// valid UTF-8: Simplified Chinese (936, double-byte) or Western European
// (1252) text.
struct AnsiName {
    std::wstring wide;
    std::string ansi;
};

AnsiName ansiOnlyName() {
    const wchar_t* candidates[] = {L"\u65e5\u5fd7 \u76ee\u5f55", L"journ\u00e9e d'\u00e9t\u00e9"};
    for (const wchar_t* candidate : candidates) {
        std::string ansi = toAnsi(candidate);
        if (!ansi.empty() && !isValidUtf8(ansi)) return AnsiName{candidate, ansi};
    }
    return AnsiName{};
}

class HostTextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(::GetACP(), static_cast<UINT>(CP_UTF8))
            << "run with a locale whose ANSI code page is not UTF-8";
        name = ansiOnlyName();
        ASSERT_FALSE(name.wide.empty())
            << "ANSI code page " << ::GetACP() << " spells none of the test names";
    }
    AnsiName name;
};

TEST_F(HostTextTest, Utf8IsKeptAndOtherBytesAreReadInTheAnsiCodePage) {
    const std::string asUtf8 = common::wide_to_utf8(name.wide);
    struct Case {
        const char* what;
        std::string host;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"ASCII", "C:\\logs", "C:\\logs"},
        {"UTF-8", "C:\\" + asUtf8, "C:\\" + asUtf8},
        {"ANSI code page", "C:\\" + name.ansi, "C:\\" + asUtf8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hostTextToUtf8(c.host), c.expected) << c.what;
    }
}

TEST_F(HostTextTest, LogDirectoryInTheAnsiCodePageGetsItsLogFile) {
    velmora::testing::TempDir parent("velmora_host_text");
    const fs::path dir = parent / name.wide;
    fs::create_directories(dir);
    // The host names the directory in its own code page.
    const std::string hostDir = toAnsi(dir.wstring());
    ASSERT_FALSE(hostDir.empty());
    ASSERT_FALSE(isValidUtf8(hostDir));

    auto* client = new CVelmoraImpl();
    testing::internal::CaptureStdout();
    client->init(hostDir.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nlog file " + hostDir + "\\httpVelmora.log\n");
    client->release();

    std::ifstream in(dir / L"httpVelmora.log", std::ios::binary);
    ASSERT_TRUE(in) << "no log file in the directory the host named";
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("act CVelmoraImpl::init "), std::string::npos) << text.str();
    in.close();
}

// A client given no log folder (null or "") logs into velmora in the user's
// local application data folder, never at the root of a drive.
TEST(UserLogDir, AClientGivenNoFolderLogsInTheUsersLocalApplicationData) {
    wchar_t local[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(
        ::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, local)));
    const fs::path folder = fs::path(local) / L"velmora";
    EXPECT_EQ(userLogDir(), common::wide_to_utf8(folder.wstring()));
    EXPECT_TRUE(fs::is_directory(folder));

    const fs::path log = folder / L"httpVelmora.log";
    for (const char* given : {static_cast<const char*>(nullptr), ""}) {
        fs::remove(log);
        auto* client = new CVelmoraImpl();
        testing::internal::CaptureStdout();
        client->init(given);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "\nlog file " + common::wide_to_utf8(log.wstring()) + "\n");
        client->release();
        std::ifstream in(log, std::ios::binary);
        ASSERT_TRUE(in) << "no log file in " << folder;
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("act CVelmoraImpl::init "), std::string::npos) << text.str();
    }
    fs::remove(log);
}

}  // namespace
