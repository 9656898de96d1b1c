// UTF-8 <-> wide text for the transport's wide-character interfaces: UTF-16
// where wchar_t has 16 bits (Windows), UTF-32 elsewhere. Invalid input
// becomes U+FFFD.
#ifndef VELMORA_NETWORK_WIDE_TEXT_H_
#define VELMORA_NETWORK_WIDE_TEXT_H_

#include <string>
#include <string_view>

namespace tools::network {

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
// Length in UTF-16 code units, whatever the width of wchar_t.
size_t Utf16Length(std::wstring_view text);

}  // namespace tools::network

#endif  // VELMORA_NETWORK_WIDE_TEXT_H_
