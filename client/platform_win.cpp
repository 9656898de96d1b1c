#include <shlobj.h>
#include <windows.h>

#include <mutex>

#include "client/os_version.h"
#include "client/platform.h"
#include "common/text_win.h"

// Handed to RtlGetVersion, which reads its size field: the same on 32 and
// 64 bits.
static_assert(sizeof(OSVERSIONINFOEXW) == 284, "OSVERSIONINFOEXW is 284 bytes");

namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
using RtlGetNtVersionNumbersFn = void(WINAPI*)(DWORD*, DWORD*, DWORD*);

OsVersion probe() {
    OSVERSIONINFOEXW info;
    ZeroMemory(&info, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;  // 284
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll) {
        auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
        if (rtlGetVersion) rtlGetVersion(&info);
    }
    if (info.dwMajorVersion > 5)
        return OsVersion{info.dwMajorVersion, info.dwMinorVersion, info.wServicePackMajor,
                         info.dwBuildNumber};
    auto numbers = ntdll ? reinterpret_cast<RtlGetNtVersionNumbersFn>(reinterpret_cast<void*>(
                               ::GetProcAddress(ntdll, "RtlGetNtVersionNumbers")))
                         : nullptr;
    if (numbers) {
        DWORD major = 0, minor = 0, build = 0;
        numbers(&major, &minor, &build);
        return OsVersion{major, minor, 0, build & 0xFFFFu};
    }
    return OsVersion{info.dwMajorVersion, info.dwMinorVersion, info.wServicePackMajor,
                     info.dwBuildNumber};
}

}  // namespace

std::string osDescription() {
    // Cached per process; a cached major of 0 counts as not yet computed.
    static std::mutex mutex;
    static OsVersion cached;
    OsVersion v;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (cached.major == 0) cached = probe();
        v = cached;
    }
    return std::string("Windows ") + osName(v) + " [" + std::to_string(v.major) + "." +
           std::to_string(v.minor) + "." + std::to_string(v.servicePackMajor) + "." +
           std::to_string(v.build) + "]";
}

std::string logFilePath(const std::string& logDir) {
    return logDir + "\\httpVelmora.log";
}

std::string hostTextToUtf8(const std::string& text) {
    return common::wide_to_utf8(common::host_text_to_wide(text));
}

std::string userLogDir() {
    // CSIDL_LOCAL_APPDATA: the user's data that stays on this machine (a log
    // does not roam with the profile); created when missing.
    wchar_t folder[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                                  SHGFP_TYPE_CURRENT, folder)))
        return "velmora";  // relative: never the root of a drive
    const std::wstring dir = std::wstring(folder) + L"\\velmora";
    // The folder takes the rights its parent passes on: the user's own.
    ::CreateDirectoryW(dir.c_str(), nullptr);
    return common::wide_to_utf8(dir);
}
