// The head of an HTTP message, as the test servers and the tools that stand
// between a client and a server on loopback read it: found in the bytes of
// a connection, split into its start line and header lines, and asked for a
// header's value. One parser for all of them; the library's own reading of
// an answer is the transport's (network/reply_gate.h).
#ifndef VELMORA_TOOLS_LOOPBACK_HTTP_HEAD_H_
#define VELMORA_TOOLS_LOOPBACK_HTTP_HEAD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::loopback {

struct HttpHead {
    std::string startLine;           // the request or status line, without CR LF
    std::vector<std::string> lines;  // the header lines as they came, without CR LF

    // The value of the first header called `name` (any case), its blanks
    // trimmed; none when there is no such header.
    std::optional<std::string> Value(std::string_view name) const;
    // Whether a header called `name` holds `token` (any case), as
    // "Connection: close" holds "close".
    bool Holds(std::string_view name, std::string_view token) const;
    // Every header as its name and value, blanks trimmed, in order.
    std::vector<std::pair<std::string, std::string>> Fields() const;
};

// Whether two names (or tokens) are the same but for case.
bool EqualNoCase(std::string_view a, std::string_view b);

// Where the head that starts `bytes` ends: just past its blank line; npos
// while it has not ended.
size_t HeadEnd(std::string_view bytes);
// The head in `head` (its blank line, if there, is left out).
HttpHead ParseHead(std::string_view head);

struct RequestLine {
    std::string method;
    std::string target;
    std::string version;  // "HTTP/1.1"
};
// "METHOD TARGET VERSION"; false when it is not three words.
bool ParseRequestLine(std::string_view line, RequestLine* out);
// "HTTP/x.y STATUS REASON": the status and the reason (maybe empty); false
// when it is not one.
bool ParseStatusLine(std::string_view line, int* status, std::string* reason);

// A Content-Length: decimal digits and nothing else, and no more than
// `limit`. False when it is not one.
bool ParseLength(std::string_view text, uint64_t* length, uint64_t limit = UINT64_MAX);

// What reads a connection: bytes into the buffer (at most its size), 0 at
// the end of the stream, below 0 on an error.
using Receive = std::function<long(char*, size_t)>;
// Reads into `pending` until it holds a whole head; its end (HeadEnd), or
// npos when the stream ended or failed first, or the head grew past `limit`
// bytes without ending. Bytes past the head stay in `pending`.
size_t ReadHead(std::string& pending, const Receive& receive, size_t limit = SIZE_MAX);
// Reads into `pending` until it holds `size` bytes; false when the stream
// ended or failed first.
bool ReadUntil(std::string& pending, size_t size, const Receive& receive);

}  // namespace velmora::loopback

#endif  // VELMORA_TOOLS_LOOPBACK_HTTP_HEAD_H_
