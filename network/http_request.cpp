#include "network/http_request.h"

#include <cstring>
#include <mutex>

namespace tools::network {

using Shared = std::shared_lock<std::shared_mutex>;
using Exclusive = std::unique_lock<std::shared_mutex>;

HttpRequest::HttpRequest(std::string url, std::string type)
    : url_(std::move(url)), type_(std::move(type)) {}

void HttpRequest::AddHeader(const std::string& key, const std::string& value) {
    Exclusive hold(lock);
    headers_.emplace(key, value);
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

void HttpRequest::MakeBody() {
    std::function<std::string()> maker;
    {
        Exclusive hold(lock);
        maker.swap(bodyMaker_);
    }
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
