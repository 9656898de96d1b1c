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
    std::lock_guard<std::mutex> hold(queueLock);
    queue.push_back(std::move(request));
    wakeEvent->set();
}

void HttpRequestTask::Stop() {
    {
        std::lock_guard<std::mutex> hold(queueLock);
        stopping = true;
    }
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

bool HttpRequestTask::OnHttpReqReceiveHeader(uint32_t, uint32_t, const wchar_t*, uint32_t) {
    return true;
}

bool HttpRequestTask::OnHttpReqReceive(const uint8_t*, uint32_t, uint32_t) {
    return true;
}

void HttpRequestTask::OnHttpReqCompleted(bool, const wchar_t*, uint32_t) {}

void HttpRequestTask::Run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(queueLock);
            if (stopping) return;
        }
        std::list<std::shared_ptr<HttpRequest>> batch;
        wakeEvent->wait();
        {
            std::lock_guard<std::mutex> hold(queueLock);
            if (stopping) return;
            if (queue.empty()) continue;
            batch.swap(queue);
        }
        for (const auto& request : batch) RunOne(request);
    }
}

void HttpRequestTask::RunOne(const std::shared_ptr<HttpRequest>& held) {
    const std::shared_ptr<HttpRequest> request = held;
    if (!request) return;

    WinInetState& state = http.state();
    state.secure = request->secure();
    if (state.secure) state.requestFlags |= kSecureRequestFlags;
    IHttpReqSink* current = sink.load();
    state.sink = current != nullptr ? current : this;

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

}  // namespace tools::network
