// One HTTP request as the client describes it: URL, header map, cookies,
// body and a label for the log. Shared between the client and the request
// worker; every access takes the request's reader/writer lock.
#ifndef VELMORA_NETWORK_HTTP_REQUEST_H_
#define VELMORA_NETWORK_HTTP_REQUEST_H_

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/rw_lock.h"

namespace tools::network {

// Why `key: value` cannot go out as one header line; empty when it can. A
// header's value comes from outside (the gateway's guid, say); a CR or LF in
// it would end the line and let whoever chose it add headers or end the head
// early, a NUL cuts the line short where the block is handed on as text, and
// the other control bytes have no place in a header. A key must be a token.
// The text names the byte and where it is: "its value holds a line feed
// (0x0a) at byte 2".
std::string HeaderFault(std::string_view key, std::string_view value);

class HttpRequest {
  public:
    HttpRequest(std::string url, std::string type);
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    // Adds a header unless its key is present already; the first value
    // stays. A header that HeaderFault refuses is left out: false.
    bool AddHeader(const std::string& key, const std::string& value);
    // Copies length bytes from data into a new body; null data gives an empty body.
    void SetBody(const void* data, uint32_t length);
    // Takes bytes as the body without copying them (at most 4 GiB - 1).
    void SetBody(std::string&& bytes);
    // The body is made on the worker, just before the request runs, by
    // `maker`: for a request whose bytes hold a value the worker provides
    // (the machine id, derived there). It replaces any body set. `ready`,
    // when given, says whether the maker can make it now, without waiting
    // for that value; the worker may use the wait (HttpRequestTask).
    void SetBodyMaker(std::function<std::string()> maker, std::function<bool()> ready = nullptr);
    // Whether the body can be made without waiting (always, without a maker).
    bool BodyReady() const;
    // Headers whose values are known only when the request goes out (the
    // guid that an earlier request's reply brought): `add` runs on the
    // worker, in MakeBody, and adds them with AddHeader.
    void SetLateHeaders(std::function<void(HttpRequest&)> add);
    // Worker, just before the request goes out: adds the late headers, then
    // makes the body when a maker is set; each once. What either throws
    // fails the request.
    void MakeBody();
    void SetType(const std::string& type);
    void SetVerb(const std::string& verb);
    void SetUsePost(bool usePost);
    void SetSecure(bool secure);
    void AddCookie(const std::string& cookie);

    // "Key: value\r\n" per header in key order, then "Cookie: c\r\n" per cookie.
    std::string BuildHeaderBlock() const;

    std::string url() const;
    std::string type() const;
    std::string verb() const;
    bool usePost() const;
    bool secure() const;
    // The body and its length, read together.
    std::shared_ptr<uint8_t[]> body(uint32_t* length) const;

  private:
    mutable common::rw_lock lock;
    bool usePost_ = true;
    std::string url_;
    std::string type_;
    uint32_t bodyLength_ = 0;
    std::shared_ptr<uint8_t[]> body_;
    std::function<std::string()> bodyMaker_;
    std::function<bool()> bodyReady_;
    std::function<void(HttpRequest&)> lateHeaders_;
    std::map<std::string, std::string> headers_;
    std::list<std::string> cookies_;
    std::string verb_;
    bool secure_ = false;
};

}  // namespace tools::network

#endif  // VELMORA_NETWORK_HTTP_REQUEST_H_
