// The identity cache file in a roaming folder whose name the ANSI code page
// cannot spell (a user name in another script). The system reads the folder
// from the user's shell folder settings, so the test points AppData at such a
// folder while it runs; it does that only in a Wine prefix, never to a real
// user's settings.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "common/text_win.h"
#include "identity/crypto_testing.h"
#include "identity/machine_id.h"
#include "identity/machine_id_platform.h"

namespace identity {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kUserShellFolders[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr wchar_t kShellFolders[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

bool underWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool ansiCodePageSpells(const std::wstring& text) {
    BOOL usedDefault = FALSE;
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                          nullptr, 0, nullptr, &usedDefault);
    return !usedDefault;
}

// One registry value, put back as it was (or removed) when the test ends.
class SavedValue {
  public:
    SavedValue(const wchar_t* key, const wchar_t* name) : name_(name) {
        if (::RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                              &key_, nullptr) != ERROR_SUCCESS)
            key_ = nullptr;
        if (!key_) return;
        DWORD size = 0;
        if (::RegQueryValueExW(key_, name_, nullptr, &type_, nullptr, &size) != ERROR_SUCCESS)
            return;
        data_.resize(size);
        existed_ =
            ::RegQueryValueExW(key_, name_, nullptr, &type_, data_.data(), &size) == ERROR_SUCCESS;
        data_.resize(size);
    }
    ~SavedValue() {
        if (!key_) return;
        if (existed_) {
            ::RegSetValueExW(key_, name_, 0, type_, data_.data(), static_cast<DWORD>(data_.size()));
        } else {
            ::RegDeleteValueW(key_, name_);
        }
        ::RegCloseKey(key_);
    }
    SavedValue(const SavedValue&) = delete;
    SavedValue& operator=(const SavedValue&) = delete;

    bool set(const std::wstring& text) {
        return key_ &&
               ::RegSetValueExW(key_, name_, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) ==
                   ERROR_SUCCESS;
    }

  private:
    HKEY key_ = nullptr;
    const wchar_t* name_;
    DWORD type_ = REG_NONE;
    std::vector<BYTE> data_;
    bool existed_ = false;
};

// Writes an encrypted 256-byte record holding `id` and `hash`.
void writeRecord(const fs::path& path, const std::string& id, const std::string& hash) {
    uint8_t plain[256] = {};
    std::memcpy(plain + 2, id.data(), id.size());
    std::memcpy(plain + 98, hash.data(), hash.size());
    uint8_t cipher[256];
    ASSERT_TRUE(aes128EcbEncryptForTesting(idCacheKey(), plain, sizeof plain, cipher));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out);
    out.write(reinterpret_cast<const char*>(cipher), sizeof cipher);
}

TEST(MachineIdWin, RoamingFolderOutsideTheAnsiCodePageStillHoldsTheCacheFile) {
    if (!underWine()) GTEST_SKIP() << "moves the user's AppData folder: runs in a Wine prefix only";
    ASSERT_NE(::GetACP(), static_cast<UINT>(CP_UTF8))
        << "run with a locale whose ANSI code page is not UTF-8";
    // A user name in Devanagari, which neither code page 1252 nor 936 spells.
    const std::wstring name = L"velmora_\u0928\u092e\u0938\u094d\u0924\u0947_Zo\u00eb";
    ASSERT_FALSE(ansiCodePageSpells(name)) << "ANSI code page " << ::GetACP();
    velmora::testing::TempDir home("velmora_home");
    const fs::path folder = home / name / L"AppData" / L"Roaming";
    fs::create_directories(folder);

    {
        SavedValue userShellFolder(kUserShellFolders, L"AppData");
        SavedValue shellFolder(kShellFolders, L"AppData");
        ASSERT_TRUE(userShellFolder.set(folder.wstring()));

        std::string found;
        ASSERT_TRUE(platformRoamingFolder(found));
        EXPECT_TRUE(fs::equivalent(fs::path(common::utf8_to_wide(found)), folder)) << found;

        const std::string hash(32, 'h');
        writeRecord(folder / L"record", "roaming-id", hash);
        setIdentitySourcesForTesting(nullptr);
        resetMachineIdForTesting();
        EXPECT_TRUE(readIdCache("record", hash));
        EXPECT_EQ(getMachineId(), "roaming-id");
        resetMachineIdForTesting();
    }
}

}  // namespace
}  // namespace identity
