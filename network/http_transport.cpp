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

}  // namespace tools::network
