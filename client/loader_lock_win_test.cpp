// A client created and initialised under the loader lock (see
// loader_lock_host_win.cpp) neither hangs the loading of its host DLL nor
// loses its log: once the lock is free its threads run, and release() writes
// every line. Were init to wait for a thread of its own, LoadLibraryW would
// never return (Wine shows this as Windows does), and the test would end by
// its time-out.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/testing/read_file.h"
#include "common/testing/temp_dir.h"
#include "velmora/velmora.h"

namespace fs = std::filesystem;

TEST(LoaderLockTest, InitFromDllMainReturnsAndTheClientWorksAfterwards) {
    velmora::testing::TempDir dir("velmora_loader_lock");
    ASSERT_TRUE(
        ::SetEnvironmentVariableW(L"VELMORA_LOADER_LOCK_DIR", dir.path().wstring().c_str()));

    HMODULE host = ::LoadLibraryW(L"velmora_loader_lock_host.dll");
    ASSERT_NE(host, nullptr) << "LoadLibraryW failed: " << ::GetLastError();
    using ClientFn = IVelmora* (*)();
    auto client = reinterpret_cast<ClientFn>(
        reinterpret_cast<void*>(::GetProcAddress(host, "loaderLockClient")));
    ASSERT_NE(client, nullptr);
    IVelmora* velmora = client();
    ASSERT_NE(velmora, nullptr);
    velmora->release();

    const std::string log = velmora::testing::ReadFile(dir / "httpVelmora.log");
    EXPECT_NE(log.find("act CVelmoraImpl::init "), std::string::npos) << log;
    ::FreeLibrary(host);
}
