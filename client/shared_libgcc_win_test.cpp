// A host that has the shared libgcc loaded before velmora.dll, as every MinGW
// host built with the shared runtime has (libgcc_s_dw2-1.dll for 32 bits,
// libgcc_s_seh-1.dll for 64). MinGW's start-up code of a 32-bit DLL then
// registers the DLL's unwind tables with that libgcc instead of the DLL's
// own, and unless the DLL registers them with its own as well, every
// exception thrown inside it ends the host in std::terminate, even one the
// library catches itself. The host here meets each throw it can reach: a 200
// reply that is not a WUP packet (a captive portal's page), the P2P request's
// round trip through JCE, and a request whose building throws. On 64 bits
// unwinding goes through the system's tables, so there the test only shows
// the program is right.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "codec/jce.h"
#include "common/sys.h"
#include "common/testing/read_file.h"
#include "common/testing/temp_dir.h"
#include "common/text_win.h"
#include "network/testing/loopback_server.h"
#include "velmora/velmora.h"

namespace fs = std::filesystem;
using velmora::testing::LoopbackServer;
using velmora::testing::Reply;

namespace {

// Set by CMake: the shared libgcc of the toolchain, copied beside the test.
const wchar_t kSharedLibgcc[] = L"" VELMORA_SHARED_LIBGCC_NAME;

class Completions : public IVelmoraCallback {
  public:
    void onLaunchResult(const char*, uint32_t, int32_t, const char*, uint32_t) override {}
    void onProxyListResult(int32_t, bool, const char*, uint32_t) override {}
    void onRequestCompleted(bool success) override {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(success);
        changed_.notify_all();
    }
    std::vector<bool> WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(120), [&] { return results_.size() >= n; });
        return results_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> results_;
};

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(SharedLibgccHost, ThrowsInsideTheLibraryAreCaughtThere) {
    HMODULE libgcc = ::LoadLibraryW(kSharedLibgcc);
    ASSERT_NE(libgcc, nullptr) << "LoadLibraryW(" << VELMORA_SHARED_LIBGCC_NAME
                               << ") failed: " << ::GetLastError();
    HMODULE library = ::LoadLibraryW(L"velmora.dll");
    ASSERT_NE(library, nullptr) << "LoadLibraryW(velmora.dll) failed: " << ::GetLastError();
    auto create = reinterpret_cast<CreateInstance_Velmora_fn>(
        reinterpret_cast<void*>(::GetProcAddress(library, "CreateInstance_Velmora")));
    ASSERT_NE(create, nullptr);

    LoopbackServer portal;
    Reply page = Reply::WithBody("<html><body>Sign in to the hotel network</body></html>");
    page.headers.push_back("Content-Type: text/html");
    portal.SetDefaultReply(page);
    common::set_environment_variable("VELMORA_GATEWAY_URL", portal.Url(""));
    velmora::testing::TempDir dir("velmora_shared_libgcc");

    Completions completions;
    IVelmora* client = create();
    ASSERT_NE(client, nullptr);
    client->setCallback(&completions);
    client->init(common::wide_to_utf8(dir.path().wstring()).c_str());
    client->doLaunch();
    velmoraP2P(client)->reqAudienceP2PVPList("stream", 2000000, 7);
    const std::string tooLong(taf::kJceMaxStringLength + 1, 'm');
    client->reportDetailV2(1, tooLong.c_str(), nullptr, 0, nullptr, 0);
    client->doLaunch();
    EXPECT_EQ(completions.WaitFor(4), (std::vector<bool>{true, true, false, true}));
    client->release();
    portal.Stop();

    const std::string log = velmora::testing::ReadFile(dir / "httpVelmora.log");
    EXPECT_EQ(Count(log, "err decodePacket error! "), 3u) << log;
    EXPECT_EQ(Count(log, "err CVelmoraImpl::reportDetailV2 failed: invalid string size"), 1u)
        << log;
    EXPECT_TRUE(::FreeLibrary(library));
    EXPECT_TRUE(::FreeLibrary(libgcc));
}

}  // namespace
