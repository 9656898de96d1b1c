// UTF-8 <-> UTF-16 conversion at Windows calls (code page 65001).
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
