#include "network/http_request_task.h"

#include "common/logger.h"
#include "network/wide_text.h"

namespace tools::network {

HttpRequestTask::HttpRequestTask()
    : wakeEvent(std::make_shared<win32::sync::event>(false, false)) {}

HttpRequestTask::~HttpRequestTask() {
    Stop();
    Join();
}

void HttpRequestTask::Start(IHttpReqSink* newSink) {
    sink.store(newSink);
    std::lock_guard<std::mutex> hold(queueLock);
    if (!worker.joinable()) worker = std::thread([this] { Run(); });
}

void HttpRequestTask::Post(std::shared_ptr<HttpRequest> request) {
    if (!request) return;
    std::lock_guard<std::mutex> hold(queueLock);
    if (waiting < maxWaiting) {
        ++waiting;
        queue.push_back(Entry{std::move(request), std::string(), 0, std::string()});
    } else {
        // Only the URL is kept, for the completion; the body goes now.
        std::string url = request->url();
        request.reset();
        QueueRefusal(std::move(url), std::string());
    }
    wakeEvent->set();
}

void HttpRequestTask::PostRefused(const std::string& url, const std::string& reason) {
    std::lock_guard<std::mutex> hold(queueLock);
    QueueRefusal(url, reason);
    wakeEvent->set();
}

void HttpRequestTask::QueueRefusal(std::string url, const std::string& reason) {
    Entry* last = queue.empty() ? nullptr : &queue.back();
    if (last && !last->request && last->refusedUrl == url && last->reason == reason)
        ++last->refused;
    else
        queue.push_back(Entry{nullptr, std::move(url), 1, reason});
}

void HttpRequestTask::Stop() {
    {
        std::lock_guard<std::mutex> hold(queueLock);
        stopping.store(true);
    }
    // The worker may be blocked in an exchange for as long as its time-outs:
    // end that exchange from here.
    http.Abort();
    wakeEvent->set();
}

void HttpRequestTask::Join() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> hold(queueLock);
        ending.swap(worker);
    }
    if (ending.joinable()) ending.join();
}

void HttpRequestTask::Configure(const TransportSettings& next) {
    std::lock_guard<std::mutex> hold(queueLock);
    settings = next;
}

void HttpRequestTask::SetMaxWaitingForTesting(size_t limit) {
    std::lock_guard<std::mutex> hold(queueLock);
    maxWaiting = limit;
}

bool HttpRequestTask::OnHttpReqReceiveHeader(uint32_t, uint32_t, const wchar_t*, uint32_t) {
    return true;
}

bool HttpRequestTask::OnHttpReqReceive(const uint8_t*, uint32_t, uint32_t) {
    return true;
}

void HttpRequestTask::OnHttpReqCompleted(bool, const wchar_t*, uint32_t) {}

void HttpRequestTask::Run() {
    for (;;) {
        if (stopping.load()) return;
        std::list<Entry> batch;
        wakeEvent->wait();
        {
            std::lock_guard<std::mutex> hold(queueLock);
            if (stopping.load()) return;
            if (queue.empty()) continue;
            batch.swap(queue);
        }
        // Each request is checked against the stop before it starts: a stop
        // drops the rest of the batch.
        for (Entry& entry : batch) {
            if (entry.request) {
                if (!Begin()) return;
                RunOne(entry.request);
                entry.request.reset();
                continue;
            }
            for (uint64_t i = 0; i < entry.refused; ++i) {
                if (stopping.load()) return;
                Refuse(entry.refusedUrl, entry.reason);
            }
        }
    }
}

bool HttpRequestTask::Begin() {
    std::optional<TransportSettings> next;
    {
        std::lock_guard<std::mutex> hold(queueLock);
        if (stopping.load()) return false;
        --waiting;
        next.swap(settings);
    }
    if (next) http.Configure(*next);
    return true;
}

IHttpReqSink* HttpRequestTask::CurrentSink() {
    IHttpReqSink* current = sink.load();
    return current != nullptr ? current : this;
}

void HttpRequestTask::RunOne(const std::shared_ptr<HttpRequest>& held) {
    const std::shared_ptr<HttpRequest> request = held;

    WinInetState& state = http.state();
    // Set for each request, so that nothing of a secure request carries over.
    state.secure = request->secure();
    state.requestFlags = state.secure ? kSecureRequestFlags : 0;
    state.sink = CurrentSink();

    const std::wstring headers = Utf8ToWide(request->BuildHeaderBlock());
    uint32_t bodyLength = 0;
    const std::shared_ptr<uint8_t[]> body = request->body(&bodyLength);
    std::string method = request->verb();
    if (method.empty() && request->usePost()) method = "POST";
    const std::wstring verb = Utf8ToWide(method);
    const std::string url = request->url();
    const std::wstring wideUrl = Utf8ToWide(url);

    const bool ok =
        http.Request(wideUrl.c_str(), headers.empty() ? nullptr : headers.c_str(),
                     bodyLength == 0 ? nullptr : body.get(), static_cast<int32_t>(bodyLength),
                     method.empty() ? nullptr : verb.c_str());
    http.CloseHandles();

    if (!ok) {
        common::log_line(common::kLogError)
            << " http req failed url " << url << " ,reason:" << http.errorText();
    } else {
        const std::string type = request->type();
        common::log_line(common::kLogInfo)
            << " http req success url:" << url << " type:" << (type.empty() ? "unknown" : type);
    }
}

void HttpRequestTask::Refuse(const std::string& url, const std::string& reason) {
    size_t limit;
    {
        std::lock_guard<std::mutex> hold(queueLock);
        limit = maxWaiting;
    }
    CurrentSink()->OnHttpReqCompleted(false, Utf8ToWide(url).c_str(), http.state().context);
    common::logger_stream line = common::log_line(common::kLogError);
    line << " http req failed url " << url << " ,reason:refused, ";
    if (reason.empty())
        line << limit << " requests were waiting";
    else
        line << reason;
}

}  // namespace tools::network
