#include "network/reply_gate.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <utility>

#include "network/wide_text.h"

namespace tools::network {

namespace {

// The read buffer for an announced content length (0: not announced).
constexpr uint32_t ReadBufferSize(uint32_t contentLength) {
    return contentLength <= 8192 ? 1024 : contentLength <= 65536 ? 8192 : 16384;
}

// The warm-up's answer is dropped: it is read in large pieces.
constexpr size_t kWarmUpReadSize = 16384;

std::string_view Trim(std::string_view text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return std::string_view();
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// What the head says about the body and the connection.
struct HeadFacts {
    BodyFraming framing = BodyFraming::kClose;
    bool lengthInvalid = false;
    uint64_t announced = 0;
    std::string_view encoding;  // Content-Encoding, empty when absent
    bool keepable = false;      // the reply lets the connection be kept
};

// The header lines of `head` (the status line skipped), by name.
HeadFacts ReadHead(std::string_view head, bool keepAlive) {
    HeadFacts facts;
    bool lengthSeen = false, encodingSeen = false, connectionSeen = false;
    std::string connection;
    std::string_view version;
    for (size_t at = 0, line = 0; at < head.size(); ++line) {
        size_t end = head.find('\n', at);
        if (end == std::string_view::npos) end = head.size();
        std::string_view text = head.substr(at, end - at);
        at = end + 1;
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (line == 0) {
            version = text.substr(0, text.find(' '));
            continue;
        }
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = Lower(Trim(text.substr(0, colon)));
        const std::string_view value = Trim(text.substr(colon + 1));
        // The first of each, as WinInet's query gives it; chunked wherever
        // a Transfer-Encoding names it, as HTTP takes it before a length.
        if (name == "content-length" && !lengthSeen) {
            lengthSeen = true;
            if (ParseContentLength(value, &facts.announced)) {
                facts.framing = BodyFraming::kLength;
            } else {
                facts.lengthInvalid = true;
            }
        } else if (name == "content-encoding" && !encodingSeen) {
            encodingSeen = true;
            facts.encoding = value;
        } else if (name == "connection" && !connectionSeen) {
            connectionSeen = true;
            connection = Lower(value);
        } else if (name == "transfer-encoding" &&
                   Lower(value).find("chunked") != std::string::npos) {
            facts.framing = BodyFraming::kChunked;
        }
    }
    if (facts.framing == BodyFraming::kChunked) {
        facts.lengthInvalid = false;
        facts.announced = 0;
    }
    // HTTP/1.1 unless it says "close", HTTP/1.0 only when it says
    // "keep-alive"; never when the request asked for its close.
    facts.keepable = keepAlive && connection.find("close") == std::string::npos &&
                     (version != "HTTP/1.0" || connection.find("keep-alive") != std::string::npos);
    return facts;
}

}  // namespace

ReplyGate::ReplyGate(const Setup& setup)
    : s_(setup), warmUp_(setup.warmUp != nullptr), limit_(setup.state->replyLimitBytes) {}

WaitLimit ReplyGate::Limit() {
    WaitLimit limit;
    if (s_.aborted->load()) {
        limit.stop = WaitLimit::Stop::kAbort;
        return limit;
    }
    const auto now = SteadyClock::now();
    if (now >= s_.plan->deadline) {
        limit.stop = WaitLimit::Stop::kDeadline;
        return limit;
    }
    limit.wait = std::chrono::ceil<std::chrono::milliseconds>(s_.plan->deadline - now);
    if (warmUp_) {
        const WaitLimit rule = s_.warmUp->Check();
        if (rule.stop != WaitLimit::Stop::kNo) return rule;
        limit.wait = std::min(limit.wait, rule.wait);
    }
    return limit;
}

bool ReplyGate::Sending() {
    // Nothing is sent once aborted, on a kept connection or a fresh one.
    if (s_.aborted->load() || phase_ != Phase::kSending) return false;
    if (warmUp_) {
        if (s_.warmUp->Check().stop != WaitLimit::Stop::kNo) return false;
        s_.warmUp->Sent();
    }
    return true;
}

bool ReplyGate::Head(uint32_t status, std::string_view head, bool whole) {
    if (phase_ != Phase::kSending) return false;
    headIn_ = true;
    status_ = status;
    if (!warmUp_ && status != 0) s_.state->statusCode = status;
    if (!whole) {
        Fail({TransportStep::kHeadCut, kErrorInvalidServerResponse});
        return false;
    }
    const HeadFacts facts = ReadHead(head, s_.keepAlive);
    framing_ = facts.framing;
    announced_ = facts.announced;
    keepable_ = facts.keepable;
    if (warmUp_) {
        // Any status will do; an answer without body leaves the connection
        // usable at once.
        const bool noBody = status < 200 || status == 204 || status == 304 ||
                            (framing_ == BodyFraming::kLength && announced_ == 0);
        s_.warmUp->Answered(!noBody);
    } else if (status != 200 && status != 206) {
        TransportFailure f{TransportStep::kStatus, 0, status};
        // 407 comes from the proxy, whose name tells the host where to look.
        f.proxyNamed = status == 407 && s_.proxyMode != ProxySettings::Mode::kDirect;
        Fail(f);
        return false;
    }
    // A length that is no number fails the request, as through WinInet.
    if (facts.lengthInvalid) {
        Fail({TransportStep::kLength, kErrorInvalidHeader});
        return false;
    }
    if (framing_ == BodyFraming::kLength && announced_ == 0) {
        if (warmUp_) {
            phase_ = Phase::kReading;
            return true;
        }
        *s_.errorText = "HttpQueryInfo totalLength = 0 ";
        Succeed();
        return false;  // nothing more to read
    }
    // A reply announced over the limit is not read at all.
    if (framing_ == BodyFraming::kLength && announced_ > limit_) {
        TransportFailure f{TransportStep::kTooLarge, kErrorReplyTooLarge};
        f.of = limit_;
        Fail(f);
        return false;
    }
    if (warmUp_) {
        phase_ = Phase::kReading;
        return true;
    }
    // An aborted response ends as a failed read: the error text stays.
    if (s_.aborted->load()) {
        Fail({TransportStep::kRead, kErrorCancelled});
        return false;
    }
    // The sink is told the length when 32 bits hold it, else 0; the header
    // text is the raw head of a secure request, else the Content-Encoding,
    // in a 255-byte buffer of UTF-16 units, NUL included.
    const uint32_t contentLength = framing_ == BodyFraming::kLength && announced_ <= 0xFFFFFFFFull
                                       ? static_cast<uint32_t>(announced_)
                                       : 0;
    std::wstring text = Utf8ToWide(s_.plan->secure ? head : facts.encoding);
    if ((Utf16Length(text) + 1) * 2 > 255) text.clear();
    TransportState& state = *s_.state;
    if (state.sink != nullptr &&
        !state.sink->OnHttpReqReceiveHeader(contentLength, status, text.c_str(), state.context)) {
        Fail({TransportStep::kHeaderRefused, 0});
        return false;
    }
    try {
        buffer_.assign(ReadBufferSize(framing_ == BodyFraming::kLength && announced_ > 0xFFFFFFFFull
                                          ? 0xFFFFFFFFu
                                          : contentLength),
                       0);
    } catch (const std::bad_alloc&) {
        Fail({TransportStep::kNoBuffer, 0});
        return false;
    }
    phase_ = Phase::kReading;
    return true;
}

size_t ReplyGate::ReadSize() const {
    return warmUp_ || buffer_.empty() ? kWarmUpReadSize : buffer_.size();
}

bool ReplyGate::Body(const uint8_t* data, size_t size) {
    if (phase_ != Phase::kReading) return false;
    if (s_.aborted->load()) {
        Fail({TransportStep::kRead, kErrorCancelled});
        return false;
    }
    // Past the limit reading stops at once.
    if (got_ + size > limit_) {
        TransportFailure f{TransportStep::kTooLarge, kErrorReplyTooLarge};
        f.of = limit_;
        Fail(f);
        return false;
    }
    got_ += size;
    if (warmUp_) {
        // All of an announced body is in: the connection is usable as soon
        // as the library says so.
        if (framing_ == BodyFraming::kLength && got_ >= announced_) s_.warmUp->Answered(false);
        return true;
    }
    // One sink call per filled buffer, as one blocking read of the buffer's
    // size gives it.
    while (size > 0) {
        const size_t n = std::min(size, buffer_.size() - filled_);
        if (filled_ == 0 && n == buffer_.size()) {
            if (!Deliver(data, n)) return false;
        } else {
            std::memcpy(buffer_.data() + filled_, data, n);
            filled_ += n;
            if (filled_ == buffer_.size()) {
                filled_ = 0;
                if (!Deliver(buffer_.data(), buffer_.size())) return false;
            }
        }
        data += n;
        size -= n;
    }
    return true;
}

bool ReplyGate::Deliver(const uint8_t* data, size_t size) {
    const TransportState& state = *s_.state;
    const auto n = static_cast<uint32_t>(size);
    if (state.sink != nullptr && !state.sink->OnHttpReqReceive(data, n, state.context)) {
        Fail({TransportStep::kChunkRefused, s_.backend->LastError()});
        return false;
    }
    // The error text holds the chunk, up to its first NUL.
    const auto* text = reinterpret_cast<const char*>(data);
    s_.errorText->assign(text, ::strnlen(text, size));
    return true;
}

bool ReplyGate::BodyEnded() {
    if (phase_ != Phase::kReading) return false;
    if (filled_ > 0) {
        const size_t n = std::exchange(filled_, 0);
        if (!Deliver(buffer_.data(), n)) return false;
    }
    // The body is whole when it ended as its framing says. A close-delimited
    // body that never began is what a head cut inside a header looks like
    // through WinInet (it drops the line cut short and takes the end of the
    // connection for the end of the head): taken as cut. The warm-up's
    // answer may have no body at all.
    if ((framing_ == BodyFraming::kLength && got_ < announced_) ||
        (!warmUp_ && framing_ == BodyFraming::kClose && got_ == 0)) {
        ConnectionClosed();
        return false;
    }
    Succeed();
    return !warmUp_ && framing_ == BodyFraming::kChunked && keepable_;
}

void ReplyGate::ConnectionClosed() {
    if (phase_ == Phase::kDone) {
        // A chunked body whose end BodyEnded had confirmed by the connection.
        if (!succeeded_ || framing_ != BodyFraming::kChunked) return;
        phase_ = Phase::kReading;
    } else if (phase_ != Phase::kReading) {
        return;
    } else if (framing_ == BodyFraming::kClose && (got_ > 0 || warmUp_)) {
        // The close is this body's end.
        BodyEnded();
        return;
    } else if (filled_ > 0) {
        const size_t n = std::exchange(filled_, 0);
        if (!Deliver(buffer_.data(), n)) return;
    }
    TransportFailure f{TransportStep::kBodyCut, kErrorConnectionAborted};
    Failed(f);
}

void ReplyGate::Failed(const TransportFailure& reported) {
    if (phase_ == Phase::kDone) return;
    TransportFailure f = reported;
    switch (f.step) {
        case TransportStep::kTooLarge:
            // The library refused the reply as over the limit.
            f.code = kErrorReplyTooLarge;
            f.of = limit_;
            break;
        case TransportStep::kBodyCut:
            // A read. An aborted one ends as a failed read, with nothing
            // more for the sink and the error text as it is.
            if (s_.aborted->load()) {
                f = TransportFailure{TransportStep::kRead, kErrorCancelled};
            } else {
                f.framing = framing_;
                f.count = got_;
                f.of = announced_;
            }
            break;
        case TransportStep::kStatus:
            // A proxy that refused the tunnel answered for itself.
            f.proxyNamed = true;
            if (!warmUp_) s_.state->statusCode = f.httpStatus;
            break;
        case TransportStep::kSend:
        case TransportStep::kAnswer:
            // The proxy of the settings could not be reached (a plain send
            // is one step with the answer).
            f.proxyNamed = (f.step == TransportStep::kSend || s_.plan->body == nullptr) &&
                           s_.proxyMode == ProxySettings::Mode::kUrl &&
                           (f.code == kErrorCannotConnect || f.code == kErrorNameNotResolved);
            break;
        default:
            break;
    }
    Fail(f);
}

bool ReplyGate::Finish() {
    if (phase_ == Phase::kReading) BodyEnded();
    if (phase_ == Phase::kSending) Failed({TransportStep::kAnswer, kErrorInvalidServerResponse});
    return succeeded_;
}

void ReplyGate::Fail(TransportFailure failure) {
    failure_ = failure;
    succeeded_ = false;
    phase_ = Phase::kDone;
    if (failure.step != TransportStep::kRead) *s_.errorText = FailureText(failure_, *s_.context);
}

void ReplyGate::Succeed() {
    succeeded_ = true;
    phase_ = Phase::kDone;
}

}  // namespace tools::network
