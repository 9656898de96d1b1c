#include "network/http_transport.h"

#include <optional>

#include "network/http_backend.h"
#include "network/reply_gate.h"
#include "network/request_body.h"
#include "network/warm_up_rule.h"
#include "network/wide_text.h"

namespace tools::network {

HttpTransport::HttpTransport() : backend_(MakeHttpBackend(aborted_)) {}

HttpTransport::~HttpTransport() = default;

std::unique_ptr<HttpTransport> MakeHttpTransport() {
    return std::make_unique<HttpTransport>();
}

const HttpTarget* HttpTransport::Target(std::string_view url, unsigned long* error) {
    if (!url.empty() && url == targetUrl_) return &target_;
    targetUrl_.clear();
    if (!ParseHttpTarget(url, &target_, error)) return nullptr;
    targetUrl_.assign(url);
    return &target_;
}

const wchar_t* HttpTransport::WideUrl(std::string_view url) {
    if (url != lastUrl_) {
        lastWideUrl_ = Utf8ToWide(url);
        lastUrl_.assign(url);
    }
    return lastWideUrl_.c_str();
}

bool HttpTransport::Request(std::string_view url, std::string_view headers, const uint8_t* body,
                            int32_t bodyLength, std::string_view verb) {
    TransportState& s = state_;
    failure_ = TransportFailure{};
    FailureContext context;
    context.proxy = proxyName_;
    context.path = s.uploadPath;
    std::optional<RequestBody> requestBody;
    if (body != nullptr) {
        requestBody.emplace(body, bodyLength > 0 ? static_cast<uint64_t>(bodyLength) : 0,
                            pieceObserver_);
    } else if (!s.uploadPath.empty()) {
        requestBody.emplace(s.uploadPath, s.uploadBeginPos, pieceObserver_);
    }
    context.withBody = requestBody.has_value();

    bool result = false;
    bool exchanged = false;
    unsigned long error = 0;
    const HttpTarget* target = nullptr;
    if (failSessionForTesting_ || !backend_->Open(s.timeoutMs)) {
        failure_.step = TransportStep::kSession;
    } else if (s.requestFlags &= kRequestFlagsMask, (target = Target(url, &error)) == nullptr) {
        failure_ = {TransportStep::kUrl, error};
    } else if (!requestBody || requestBody->Open(&failure_)) {
        context.host = target->host;
        context.port = target->port;
        ExchangePlan plan;
        plan.target = target;
        plan.secure = target->Secure(s.secure);
        plan.port = target->Port(s.secure);
        // The method: the verb given; else POST with a body; else GET, with
        // HTTP/1.0 in clear text.
        plan.method = !verb.empty() ? verb : requestBody ? "POST" : "GET";
        plan.http10 = verb.empty() && !requestBody && !plan.secure;
        plan.headers = headers;
        plan.body = requestBody ? &*requestBody : nullptr;
        plan.timeoutMs = s.timeoutMs;
        plan.deadline = SteadyClock::now() + std::chrono::milliseconds(s.requestTimeoutMs);
        plan.replyLimit = s.replyLimitBytes;
        ReplyGate::Setup setup;
        setup.plan = &plan;
        setup.state = &s;
        setup.errorText = &errorText_;
        setup.context = &context;
        setup.proxyMode = proxy_.mode;
        setup.keepAlive = keepAlive_;
        setup.aborted = &aborted_;
        setup.backend = backend_.get();
        ReplyGate gate(setup);
        backend_->Exchange(plan, gate);
        result = gate.Finish();
        failure_ = gate.failure();
        exchanged = true;
    }
    // The gate gives the texts of what it saw; these failures came first.
    if (!exchanged) errorText_ = FailureText(failure_, context);
    if (s.sink != nullptr) s.sink->OnHttpReqCompleted(result, WideUrl(url), s.context);
    return result;
}

bool HttpTransport::WarmUp(std::string_view url, const std::atomic<bool>& requestWaiting,
                           std::string& outcome) {
    if (!keepAlive_) {
        outcome = "not done: every request has a connection of its own";
        return false;
    }
    // Through a proxy the connection to open is the proxy's, whose rules
    // (credentials, what it lets through, how long it keeps a connection)
    // are not the gateway's: the first request opens it.
    if (proxy_.mode != ProxySettings::Mode::kDirect) {
        outcome = "not done: requests go through a proxy";
        return false;
    }
    if (!backend_->Open(state_.timeoutMs)) {
        outcome = "not done: no session";
        return false;
    }
    unsigned long error = 0;
    const HttpTarget* target = Target(url, &error);
    if (target == nullptr) {
        outcome = "not done: the URL does not crack, error " + std::to_string(error);
        return false;
    }
    // Everything that decides which kept connection a request may use is
    // as for the requests to this URL, so that the first one takes this one.
    ExchangePlan plan;
    plan.target = target;
    plan.secure = target->https;
    plan.port = target->port;
    plan.method = "OPTIONS";
    plan.warmUp = true;
    plan.timeoutMs = state_.timeoutMs;
    plan.deadline = SteadyClock::now() + std::chrono::milliseconds(state_.requestTimeoutMs);
    plan.replyLimit = state_.replyLimitBytes;
    WarmUpRule rule(plan.secure, requestWaiting);
    // Its own error text: the requests' stays as it is.
    std::string text;
    FailureContext context;
    context.host = target->host;
    context.port = target->port;
    ReplyGate::Setup setup;
    setup.plan = &plan;
    setup.state = &state_;
    setup.errorText = &text;
    setup.context = &context;
    setup.keepAlive = true;
    setup.aborted = &aborted_;
    setup.warmUp = &rule;
    setup.backend = backend_.get();
    ReplyGate gate(setup);
    backend_->Exchange(plan, gate);
    const bool answered = gate.Finish();
    const std::string status = std::to_string(gate.status());
    if (answered) {
        outcome = "answered " + status;
    } else if (aborted_.load()) {
        outcome = "ended: the transport was aborted";
    } else if (rule.gaveWay()) {
        outcome = "ended: a request came first";
    } else if (gate.headIn() && gate.failure().step != TransportStep::kHeadCut) {
        outcome = "answered " + status + ", its body dropped: " + text;
    } else {
        outcome = "no answer: " + text;
    }
    return answered;
}

void HttpTransport::WakeWarmUp() noexcept {
    backend_->Wake();
}

void HttpTransport::EndRequest() {
    backend_->EndRequest();
}

void HttpTransport::Close() {
    backend_->Close();
}

void HttpTransport::Abort() {
    aborted_.store(true);
    backend_->Abort();
}

void HttpTransport::Configure(const TransportSettings& settings) {
    backend_->Configure(settings);
    state_.timeoutMs = settings.timeoutMs;
    state_.requestTimeoutMs = settings.requestTimeoutMs;
    state_.replyLimitBytes = settings.replyLimitBytes;
    keepAlive_ = settings.keepAlive;
    proxy_ = settings.proxy;
    proxyName_ = proxy_.mode == ProxySettings::Mode::kUrl ? proxy_.Name() : std::string();
}

}  // namespace tools::network
