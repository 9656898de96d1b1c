#include "network/http_transport.h"

#include "network/wide_text.h"

namespace tools::network {

HttpTransport::~HttpTransport() = default;

const wchar_t* HttpTransport::WideUrl(std::string_view url) {
    if (url != lastUrl_) {
        lastWideUrl_ = Utf8ToWide(url);
        lastUrl_.assign(url);
    }
    return lastWideUrl_.c_str();
}

std::string HeadCutShort(std::string_view step) {
    return std::string(step) + " fail, reply head cut short, last error is " +
           std::to_string(kErrorInvalidServerResponse);
}

bool ParseContentLength(std::string_view text, uint64_t* length) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return false;
    text = text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    *length = value;
    return true;
}

std::string ContentLengthInvalid() {
    return "HttpQueryInfo(HTTP_QUERY_CONTENT_LENGTH) fail, last error is " +
           std::to_string(kErrorInvalidHeader);
}

std::string ReplyTooLarge(uint64_t limit) {
    return "InternetReadFile fail, reply too large, over " + std::to_string(limit) +
           " bytes, last error is " + std::to_string(kErrorReplyTooLarge);
}

std::string BodyCutShort(BodyFraming framing, uint64_t received, uint64_t announced,
                         unsigned long error) {
    std::string text = "InternetReadFile fail, reply body cut short";
    switch (framing) {
        case BodyFraming::kLength:
            text += " after " + std::to_string(received) + " of " + std::to_string(announced) +
                    " bytes";
            break;
        case BodyFraming::kChunked:
            text += " after " + std::to_string(received) + " bytes, before its last chunk";
            break;
        case BodyFraming::kClose:
            text += received == 0 ? std::string(", closed before its first byte")
                                  : " after " + std::to_string(received) + " bytes";
            break;
    }
    return text + ", last error is " + std::to_string(error);
}

}  // namespace tools::network
