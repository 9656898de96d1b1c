#include "network/http_request.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace tools::network {

using Shared = std::shared_lock<common::rw_lock>;
using Exclusive = std::unique_lock<common::rw_lock>;

namespace {

// A control byte as the fault's text names it.
std::string ByteName(unsigned char c) {
    const char* name = c == '\r'   ? "a carriage return"
                       : c == '\n' ? "a line feed"
                       : c == 0    ? "a NUL"
                                   : "a control byte";
    char hex[8];
    std::snprintf(hex, sizeof(hex), "0x%02x", c);
    return std::string(name) + " (" + hex + ")";
}

bool IsTokenChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

}  // namespace

std::string HeaderFault(std::string_view key, std::string_view value) {
    if (key.empty()) return "its name is empty";
    for (size_t i = 0; i < key.size(); ++i)
        if (!IsTokenChar(static_cast<unsigned char>(key[i])))
            return "its name holds a byte that is not allowed there at byte " + std::to_string(i);
    for (size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        // A tab may stand in a value; bytes from 0x80 on are the sender's
        // own text.
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return "its value holds " + ByteName(c) + " at byte " + std::to_string(i);
    }
    return std::string();
}

HttpRequest::HttpRequest(std::string url, std::string type)
    : url_(std::move(url)), type_(std::move(type)) {}

bool HttpRequest::AddHeader(const std::string& key, const std::string& value) {
    if (!HeaderFault(key, value).empty()) return false;
    Exclusive hold(lock);
    headers_.emplace(key, value);
    return true;
}

void HttpRequest::SetBody(const void* data, uint32_t length) {
    std::shared_ptr<uint8_t[]> copy;
    if (data == nullptr) length = 0;
    if (length > 0) {
        copy.reset(new uint8_t[length]);
        std::memcpy(copy.get(), data, length);
    }
    Exclusive hold(lock);
    body_ = std::move(copy);
    bodyLength_ = length;
}

void HttpRequest::SetBody(std::string&& bytes) {
    const auto length = static_cast<uint32_t>(bytes.size());
    std::shared_ptr<uint8_t[]> body;
    if (length > 0) {
        // The body points into the string, which lives as long as the body.
        auto owner = std::make_shared<std::string>(std::move(bytes));
        body = std::shared_ptr<uint8_t[]>(owner, reinterpret_cast<uint8_t*>(owner->data()));
    }
    Exclusive hold(lock);
    body_ = std::move(body);
    bodyLength_ = length;
}

void HttpRequest::SetBodyMaker(std::function<std::string()> maker, std::function<bool()> ready) {
    Exclusive hold(lock);
    bodyMaker_ = std::move(maker);
    bodyReady_ = std::move(ready);
    body_.reset();
    bodyLength_ = 0;
}

bool HttpRequest::BodyReady() const {
    Shared hold(lock);
    return !bodyMaker_ || !bodyReady_ || bodyReady_();
}

void HttpRequest::SetLateHeaders(std::function<void(HttpRequest&)> add) {
    Exclusive hold(lock);
    lateHeaders_ = std::move(add);
}

void HttpRequest::MakeBody() {
    std::function<void(HttpRequest&)> late;
    std::function<std::string()> maker;
    {
        Exclusive hold(lock);
        late.swap(lateHeaders_);
        maker.swap(bodyMaker_);
    }
    if (late) late(*this);
    if (maker) SetBody(maker());
}

void HttpRequest::SetType(const std::string& type) {
    Exclusive hold(lock);
    type_ = type;
}

void HttpRequest::SetVerb(const std::string& verb) {
    Exclusive hold(lock);
    verb_ = verb;
}

void HttpRequest::SetUsePost(bool usePost) {
    Exclusive hold(lock);
    usePost_ = usePost;
}

void HttpRequest::SetSecure(bool secure) {
    Exclusive hold(lock);
    secure_ = secure;
}

void HttpRequest::AddCookie(const std::string& cookie) {
    Exclusive hold(lock);
    cookies_.push_back(cookie);
}

std::string HttpRequest::BuildHeaderBlock() const {
    Shared hold(lock);
    std::string block;
    for (const auto& [key, value] : headers_)
        block.append(key).append(": ").append(value).append("\r\n");
    for (const auto& cookie : cookies_) block.append("Cookie: ").append(cookie).append("\r\n");
    return block;
}

std::string HttpRequest::url() const {
    Shared hold(lock);
    return url_;
}

std::string HttpRequest::type() const {
    Shared hold(lock);
    return type_;
}

std::string HttpRequest::verb() const {
    Shared hold(lock);
    return verb_;
}

bool HttpRequest::usePost() const {
    Shared hold(lock);
    return usePost_;
}

bool HttpRequest::secure() const {
    Shared hold(lock);
    return secure_;
}

std::shared_ptr<uint8_t[]> HttpRequest::body(uint32_t* length) const {
    Shared hold(lock);
    *length = bodyLength_;
    return body_;
}

}  // namespace tools::network
