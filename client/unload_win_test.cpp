// FreeLibrary after release() unloads velmora.dll, and a thread that made a
// client runs no code of the DLL once it is gone. The library keeps nothing
// for a thread that would hold the DLL loaded: a thread_local with a
// destructor would (MinGW's runtime takes a reference on the DLL for it and
// drops it, from inside the DLL, when the thread exits).
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "common/testing/temp_dir.h"
#include "common/text_win.h"
#include "velmora/velmora.h"

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kLibrary[] = L"velmora.dll";

// The WMI query thread of the library's first client holds the DLL until its
// queries end (and leaves through FreeLibraryAndExitThread): the module may
// take that long to go.
bool WaitUntilUnloaded() {
    for (int i = 0; i < 6000 && ::GetModuleHandleW(kLibrary) != nullptr; ++i) ::Sleep(10);
    return ::GetModuleHandleW(kLibrary) == nullptr;
}

struct ThreadWork {
    std::string logDir;
    bool freeLibrary = false;   // the thread unloads the DLL itself
    HANDLE released = nullptr;  // set once the client is released
    HANDLE mayExit = nullptr;   // the thread exits once this is set
    HMODULE module = nullptr;
};

// Loads the DLL, makes a client, initialises it and releases it; then, as
// told, unloads the DLL or leaves that to the test.
DWORD WINAPI ClientThread(void* argument) {
    auto* work = static_cast<ThreadWork*>(argument);
    work->module = ::LoadLibraryW(kLibrary);
    if (work->module == nullptr) return 1;
    auto create = reinterpret_cast<CreateInstance_Velmora_fn>(
        reinterpret_cast<void*>(::GetProcAddress(work->module, "CreateInstance_Velmora")));
    if (create == nullptr) return 2;
    IVelmora* client = create();
    if (client == nullptr) return 3;
    client->init(work->logDir.c_str());
    client->release();
    if (work->freeLibrary && !::FreeLibrary(work->module)) return 4;
    if (work->released) ::SetEvent(work->released);
    if (work->mayExit) ::WaitForSingleObject(work->mayExit, INFINITE);
    return 7;
}

class UnloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::GetModuleHandleW(kLibrary), nullptr);
        work_.logDir = common::wide_to_utf8(dir_.wstring());
    }
    // Runs `work_` on a new thread.
    HANDLE Start() { return ::CreateThread(nullptr, 0, ClientThread, &work_, 0, nullptr); }
    static DWORD ExitCode(HANDLE thread) {
        EXPECT_EQ(::WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
        DWORD code = 0;
        ::GetExitCodeThread(thread, &code);
        ::CloseHandle(thread);
        return code;
    }

    velmora::testing::TempDir temp_{"velmora_unload"};
    const fs::path dir_ = temp_.path();
    ThreadWork work_;
};

TEST_F(UnloadTest, FreeLibraryAfterReleaseUnloadsAndTheThreadExitsCleanly) {
    work_.freeLibrary = true;
    EXPECT_EQ(ExitCode(Start()), 7u);
    EXPECT_TRUE(WaitUntilUnloaded());
}

// The thread that made the client lives on while the DLL goes, and exits
// afterwards: nothing of the DLL runs at its exit.
TEST_F(UnloadTest, AThreadThatMadeAClientExitsAfterTheDllIsGone) {
    work_.released = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    work_.mayExit = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = Start();
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(::WaitForSingleObject(work_.released, 60000), WAIT_OBJECT_0);
    ASSERT_NE(work_.module, nullptr);
    EXPECT_TRUE(::FreeLibrary(work_.module));
    EXPECT_TRUE(WaitUntilUnloaded());
    ::SetEvent(work_.mayExit);
    EXPECT_EQ(ExitCode(thread), 7u);
    ::CloseHandle(work_.released);
    ::CloseHandle(work_.mayExit);
}

}  // namespace
