#include <windows.h>
#include <wininet.h>

#include "common/text_win.h"
#include "network/testing/system_proxy.h"

namespace velmora::testing {

namespace {

constexpr wchar_t kInternetSettings[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// WinInet reads the settings again for the sessions opened from now on.
void Announce() {
    ::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    ::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

}  // namespace

ScopedSystemProxy::ScopedSystemProxy(const std::string& hostPort) {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0,
                          KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key,
                          nullptr) != ERROR_SUCCESS) {
        error_ = "cannot open the Internet Settings key";
        return;
    }
    const std::wstring server = common::utf8_to_wide(hostPort);
    struct Value {
        const wchar_t* name;
        DWORD number;
        const wchar_t* text;  // null: a number
    };
    const Value values[] = {{L"ProxyEnable", 1, nullptr},
                            {L"ProxyServer", 0, server.c_str()},
                            {L"ProxyOverride", 0, L"<-loopback>"}};
    for (const Value& v : values) {
        Saved saved;
        saved.name = common::wide_to_utf8(v.name);
        DWORD type = 0, size = 0;
        saved.present =
            ::RegQueryValueExW(key, v.name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
        if (saved.present && type == REG_DWORD) {
            DWORD number = 0;
            size = sizeof(number);
            ::RegQueryValueExW(key, v.name, nullptr, nullptr, reinterpret_cast<BYTE*>(&number),
                               &size);
            saved.number = number;
        } else if (saved.present) {
            std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
            size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
            ::RegQueryValueExW(key, v.name, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()),
                               &size);
            saved.text = common::wide_to_utf8(std::wstring(text.c_str()));
        }
        saved_.push_back(saved);
        const LSTATUS set =
            v.text == nullptr
                ? ::RegSetValueExW(key, v.name, 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&v.number), sizeof(v.number))
                : ::RegSetValueExW(key, v.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.text),
                                   static_cast<DWORD>((::lstrlenW(v.text) + 1) * sizeof(wchar_t)));
        if (set != ERROR_SUCCESS) error_ = "cannot set " + saved.name;
    }
    ::RegCloseKey(key);
    Announce();
}

ScopedSystemProxy::~ScopedSystemProxy() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS)
        return;
    for (const Saved& saved : saved_) {
        const std::wstring name = common::utf8_to_wide(saved.name);
        if (!saved.present) {
            ::RegDeleteValueW(key, name.c_str());
        } else if (saved.name == "ProxyEnable") {
            const DWORD number = saved.number;
            ::RegSetValueExW(key, name.c_str(), 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&number), sizeof(number));
        } else {
            const std::wstring text = common::utf8_to_wide(saved.text);
            ::RegSetValueExW(key, name.c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        }
    }
    ::RegCloseKey(key);
    Announce();
}

}  // namespace velmora::testing
