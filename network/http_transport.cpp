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
