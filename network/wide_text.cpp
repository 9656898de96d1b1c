/*
 * Converts between UTF-8 and wide text by hand, copying the leading ASCII run at once and then
 * going one code point at a time. Utf8ToWide decodes each sequence and emits a surrogate pair or a
 * single unit by the width of wchar_t. WideToUtf8 joins surrogate pairs and encodes. Bad lead
 * bytes, cut or overlong sequences, surrogates and values past U+10FFFF each become U+FFFD.
 */
#include "network/wide_text.h"

#include <cstdint>
#include <type_traits>

namespace tools::network {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendWide(std::wstring& out, char32_t cp) {
    if constexpr (sizeof(wchar_t) == 2) {
        if (cp >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600, which gives the pair 0xD83D (0xD800 plus 0xF600 >>
            // 10) and 0xDE00 (0xDC00 plus the low ten bits 0x200).
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
            return;
        }
    }
    out.push_back(static_cast<wchar_t>(cp));
}

void AppendUtf8(std::string& out, char32_t cp) {
    // One byte below 0x80, two below 0x800, three below 0x10000, else four; U+00E9 gives C3 A9.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool IsSurrogate(char32_t cp) {
    return cp >= 0xD800 && cp <= 0xDFFF;
}

// The transport's texts (URLs, header lines) are ASCII as a rule: their
// leading ASCII run is copied as it is, without the per-character decoding.
// Returns its length.
template <class Out, class Char>
size_t CopyAsciiPrefix(Out& out, std::basic_string_view<Char> text) {
    size_t n = 0;
    while (n < text.size() && static_cast<std::make_unsigned_t<Char>>(text[n]) < 0x80) ++n;
    // Resize and indexed assignment leave exactly the run in out, so out is expected to be empty,
    // as both callers pass a fresh string.
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<typename Out::value_type>(text[i]);
    return n;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    size_t i = CopyAsciiPrefix(out, text);
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        size_t extra;
        char32_t cp;
        if (lead < 0x80) {
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, cp = lead & 0x07;
        } else {
            AppendWide(out, kReplacement);
            ++i;
            continue;
        }
        // Only continuation bytes that are present are taken. A sequence cut by the end or by
        // another lead byte leaves n short, and i moves past just the bytes read, so the next byte
        // is decoded afresh.
        size_t n = 1;
        while (n <= extra && i + n < text.size() &&
               (static_cast<uint8_t>(text[i + n]) & 0xC0) == 0x80) {
            cp = (cp << 6) | (static_cast<uint8_t>(text[i + n]) & 0x3F);
            ++n;
        }
        // The smallest code point each length may carry: C0 AF decodes to 0x2F, below 0x80, so it
        // is overlong and replaced.
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (n != extra + 1 || cp < kMin[extra] || cp > 0x10FFFF || IsSurrogate(cp))
            cp = kReplacement;
        AppendWide(out, cp);
        i += n;
    }
    return out;
}

std::string WideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = CopyAsciiPrefix(out, text); i < text.size(); ++i) {
        char32_t cp = static_cast<char32_t>(text[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            cp &= 0xFFFF;
            // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high
            // surrogate without a low one after it stays single and is replaced below.
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
                char32_t low = static_cast<char32_t>(text[i + 1]) & 0xFFFF;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
        }
        if (cp > 0x10FFFF || IsSurrogate(cp)) cp = kReplacement;
        AppendUtf8(out, cp);
    }
    return out;
}

size_t Utf16Length(std::wstring_view text) {
    size_t n = 0;
    // With 32-bit wchar_t a code point past U+FFFF counts as two units. With 16-bit wchar_t every
    // unit counts once, since pairs are already two.
    for (wchar_t c : text) n += (static_cast<uint32_t>(c) >> 16) != 0 ? 2 : 1;
    return n;
}

}  // namespace tools::network
