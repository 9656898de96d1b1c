// The server and object an URL names, parsed once for both backends.
#ifndef VELMORA_NETWORK_HTTP_TARGET_H_
#define VELMORA_NETWORK_HTTP_TARGET_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tools::network {

struct HttpTarget {
    bool https = false;  // the scheme: https, else http
    std::string host;    // as the URL has it; an IPv6 address in brackets
    uint16_t port = 0;   // the URL's, or the scheme's (80, 443)
    std::string path;    // path and query, "/" when the URL has neither

    // Where a request goes: over TLS for an https URL, and for an http one
    // marked secure, which then goes to port 443 whatever the URL says.
    bool Secure(bool markedSecure) const { return https || markedSecure; }
    uint16_t Port(bool markedSecure) const { return markedSecure && !https ? 443 : port; }
};

// ERROR_INTERNET_INVALID_URL: an URL that does not parse.
constexpr unsigned long kErrorInvalidUrl = 12005;
// ERROR_INTERNET_UNRECOGNIZED_SCHEME: any scheme but http and https.
constexpr unsigned long kErrorUnrecognizedScheme = 12006;
// ERROR_INSUFFICIENT_BUFFER: a host name over 255 bytes, which WinInet's
// host buffer does not hold.
constexpr unsigned long kErrorInsufficientBuffer = 122;

// scheme://[user[:password]@]host[:port][/path][?query][#fragment], the
// scheme http or https in any case. The credentials and the fragment are
// dropped: nothing sends them. False with the error number (above) when the
// URL is none of these.
bool ParseHttpTarget(std::string_view url, HttpTarget* target, unsigned long* error);

// "Basic " and the base64 of user:password, for a proxy's credentials.
std::string BasicCredentials(std::string_view user, std::string_view password);

}  // namespace tools::network

#endif  // VELMORA_NETWORK_HTTP_TARGET_H_
