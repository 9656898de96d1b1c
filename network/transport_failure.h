// How an exchange failed: the step it failed at and the error number, as a
// record, and the texts the log and the error text give for it, made here
// and nowhere else. The numbers are WinInet's on every backend: a Windows
// log and a Linux log say the same for the same event.
#ifndef VELMORA_NETWORK_TRANSPORT_FAILURE_H_
#define VELMORA_NETWORK_TRANSPORT_FAILURE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tools::network {

// ERROR_INTERNET_TIMEOUT: a time-out, of a wait or of the whole request.
constexpr unsigned long kErrorTimeout = 12002;
// ERROR_INTERNET_OPERATION_CANCELLED: the transport was aborted.
constexpr unsigned long kErrorCancelled = 12017;
// ERROR_INTERNET_CANNOT_CONNECT.
constexpr unsigned long kErrorCannotConnect = 12029;
// ERROR_INTERNET_NAME_NOT_RESOLVED.
constexpr unsigned long kErrorNameNotResolved = 12007;
// ERROR_INTERNET_CONNECTION_ABORTED: a connection that ended under the body.
constexpr unsigned long kErrorConnectionAborted = 12030;
// ERROR_HTTP_INVALID_SERVER_RESPONSE: the number a head cut short reports.
constexpr unsigned long kErrorInvalidServerResponse = 12152;
// ERROR_HTTP_INVALID_HEADER: a Content-Length that is not a number.
constexpr unsigned long kErrorInvalidHeader = 12153;
// ERROR_FILE_TOO_LARGE ("The file size exceeds the limit allowed"): a reply
// over the reply limit. WinInet has no number of its own for a limit of its
// caller's; this one no WinInet call reports, so the log tells the limit
// apart from a connection cut.
constexpr unsigned long kErrorReplyTooLarge = 223;

// A reply succeeds only when it arrived whole: its head ended with its blank
// line, and its body ended as its framing says.
enum class BodyFraming {
    kLength,   // Content-Length: the body ends after that many bytes
    kChunked,  // Transfer-Encoding: chunked: the body ends with its last chunk
    kClose,    // neither: the body ends when the server closes the connection
};

// Where an exchange failed, in the order the steps come.
enum class TransportStep : uint8_t {
    kNone,           // it did not fail
    kSession,        // no session (WinInet) or easy handle (libcurl)
    kSetUp,          // the library refused an option that keeps TLS what it must be
    kUrl,            // the URL is not an http or https URL
    kConnect,        // the connection handle (WinInet)
    kOpen,           // the request handle (WinInet)
    kFileOpen,       // file body: the file cannot be opened
    kFileSize,       // file body: the file ends before the begin position
    kSend,           // before any of the request went out: connect, TLS, proxy
    kWrite,          // a piece of the body
    kFileRead,       // file body: the file ended early or could not be read
    kAnswer,         // the request went out; no answer came
    kStatusQuery,    // WinInet could not say the answer's status
    kHeadQuery,      // WinInet could not hand over the answer's head
    kHeadCut,        // an answer came, but no whole head
    kStatus,         // a status other than 200 and 206 (httpStatus)
    kLength,         // a Content-Length that is no number
    kTooLarge,       // announced or grown over the reply limit
    kHeaderRefused,  // the sink refused the head
    kNoBuffer,       // no memory for the read buffer
    kChunkRefused,   // the sink refused a chunk
    kBodyCut,        // the body did not arrive whole, or a read failed
    kRead,           // a read was ended by an abort; the error text stays
};

struct TransportFailure {
    TransportStep step = TransportStep::kNone;
    // The error number: WinInet's (kErrorTimeout for the request's time,
    // kErrorCancelled for an abort), or the number of the step's text.
    unsigned long code = 0;
    uint32_t httpStatus = 0;  // kStatus; a proxy's when `proxyNamed`
    // kStatus and the steps before the answer: the proxy of the settings
    // was at fault (refused, or could not be reached), and the text names it.
    bool proxyNamed = false;
    // kBodyCut: the framing and the bytes received and announced;
    // kFileSize: the file's size and the begin position; kTooLarge: the limit.
    BodyFraming framing = BodyFraming::kClose;
    uint64_t count = 0;
    uint64_t of = 0;
    const char* option = nullptr;  // kSetUp: the option's name
};

// What a failure's text names besides the record.
struct FailureContext {
    bool withBody = false;   // the request had a body: HttpSendRequestEx, HttpEndRequest
    std::string_view host;   // kConnect
    uint16_t port = 0;       // kConnect: the URL's port
    std::string_view path;   // kFileOpen, kFileRead: the upload file (UTF-8)
    std::string_view proxy;  // when proxyNamed: "http://host:port", or empty for the system's
};

// The error text of a failure, as the log's failure line gives it; kRead
// and kNone have none (the error text stays as it is).
std::string FailureText(const TransportFailure& failure, const FailureContext& context);

// The value of a Content-Length header: decimal digits and nothing else,
// blanks around them aside. A value past 64 bits is taken as UINT64_MAX,
// over any reply limit. False when it is not a number.
bool ParseContentLength(std::string_view text, uint64_t* length);
// "InternetReadFile fail, reply too large, over L bytes, last error is 223":
// the announced length or the body that arrived is over the limit L.
std::string ReplyTooLarge(uint64_t limit);
// "InternetReadFile fail, reply body cut short after R of L bytes, last
// error is N" (the announced length), "... after R bytes, before its last
// chunk, ..." (chunked), "... after R bytes, ..." (a close-delimited body
// whose read failed), "... closed before its first byte, ..." (a
// close-delimited body that never began, which a head cut short looks like
// through WinInet).
std::string BodyCutShort(BodyFraming framing, uint64_t received, uint64_t announced,
                         unsigned long error);

}  // namespace tools::network

#endif  // VELMORA_NETWORK_TRANSPORT_FAILURE_H_
