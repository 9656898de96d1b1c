#include "network/transport_failure.h"

namespace tools::network {

namespace {

std::string LastError(const char* step, unsigned long code) {
    return std::string(step) + " fail, last error is " + std::to_string(code);
}

std::string ProxyNamed(const FailureContext& context) {
    return context.proxy.empty() ? std::string(", proxy of the system")
                                 : ", proxy " + std::string(context.proxy);
}

}  // namespace

std::string FailureText(const TransportFailure& f, const FailureContext& c) {
    // The send step is one call without a body (HttpSendRequest), three with
    // one (HttpSendRequestEx, the writes, HttpEndRequest).
    const char* send = c.withBody ? "HttpSendRequestEx" : "HttpSendRequest";
    const char* answer = c.withBody ? "HttpEndRequest" : "HttpSendRequest";
    const std::string proxy = f.proxyNamed ? ProxyNamed(c) : std::string();
    switch (f.step) {
        case TransportStep::kNone:
        case TransportStep::kRead:
            break;
        case TransportStep::kSession:
            return "InitRequest error";
        case TransportStep::kSetUp:
            return std::string("curl_easy_setopt fail, ") + (f.option ? f.option : "?") +
                   " refused";
        case TransportStep::kUrl:
            return "InternetCrackUrl fail, last error: " + std::to_string(f.code);
        case TransportStep::kConnect:
            return LastError("InternetConnect", f.code) + "hostName=" + std::string(c.host) +
                   "port=" + std::to_string(c.port);
        case TransportStep::kOpen:
            return LastError("HttpOpenRequest", f.code);
        case TransportStep::kFileOpen:
        case TransportStep::kFileRead:
            return "file read fail, path is:" + std::string(c.path);
        case TransportStep::kFileSize:
            return "filesize < beginPos, filesize= " + std::to_string(f.count) +
                   ", beginPos=" + std::to_string(f.of);
        case TransportStep::kSend:
            return LastError(send, f.code) + proxy;
        case TransportStep::kWrite:
            return LastError("InternetWriteFile", f.code);
        case TransportStep::kAnswer:
            return LastError(answer, f.code) + proxy;
        case TransportStep::kStatusQuery:
            return LastError("HttpQueryInfo(HTTP_QUERY_STATUS_CODE|HTTP_QUERY_FLAG_NUMBER)",
                             f.code);
        case TransportStep::kHeadQuery:
            return LastError("HttpQueryInfo(HTTP_QUERY_RAW_HEADERS_CRLF)", f.code);
        case TransportStep::kHeadCut:
            return std::string(answer) + " fail, reply head cut short, last error is " +
                   std::to_string(kErrorInvalidServerResponse);
        case TransportStep::kStatus:
            return "http nStatus error  " + std::to_string(f.httpStatus) + proxy;
        case TransportStep::kLength:
            return LastError("HttpQueryInfo(HTTP_QUERY_CONTENT_LENGTH)", kErrorInvalidHeader);
        case TransportStep::kTooLarge:
            return ReplyTooLarge(f.of);
        case TransportStep::kHeaderRefused:
            return " OnHttpReqReceiveHeader return false";
        case TransportStep::kNoBuffer:
            return " __genNeafSize return false";
        case TransportStep::kChunkRefused:
            return "OnHttpReqReceive return false lasterror =  " + std::to_string(f.code);
        case TransportStep::kBodyCut:
            return BodyCutShort(f.framing, f.count, f.of, f.code);
    }
    return std::string();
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
