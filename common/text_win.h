// UTF-8 <-> UTF-16 conversion at Windows calls (code page 65001), and the
// reading of text that a host hands over.
// Included only by the *_win.cpp files.
#ifndef VELMORA_COMMON_TEXT_WIN_H_
#define VELMORA_COMMON_TEXT_WIN_H_

#include <windows.h>

#include <string>

namespace common {

inline std::wstring utf8_to_wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                              n);
    return out;
}

// Text a host hands over through a narrow interface: UTF-8 when it is valid
// UTF-8, otherwise the ANSI code page, in which Windows programs pass paths
// by default (a name in code page 936 or 1252 is rarely valid UTF-8).
inline std::wstring host_text_to_wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    UINT codePage = CP_UTF8;
    int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (n <= 0) {
        codePage = CP_ACP;
        n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    }
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(codePage, 0, text.data(), size, out.data(), n);
    return out;
}

inline std::string wide_to_utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                  0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                              nullptr, nullptr);
    return out;
}

}  // namespace common

#endif  // VELMORA_COMMON_TEXT_WIN_H_
