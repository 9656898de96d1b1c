#include "network/http_request_task.h"

#include <chrono>
#include <new>
#include <utility>

#include "common/guarded.h"
#include "common/log_text.h"
#include "common/logger.h"
#include "network/wide_text.h"

namespace tools::network {

HttpRequestTask::HttpRequestTask()
    : wakeEvent(std::make_shared<win32::sync::event>(false, false)), http(MakeHttpTransport()) {}

namespace {

constexpr char kUnmade[] = "the request could not be made";

}  // namespace

HttpRequestTask::~HttpRequestTask() {
    common::guarded("HttpRequestTask::~HttpRequestTask", [&] {
        Stop();
        Join();
    });
}

void HttpRequestTask::Start(IHttpReqSink* newSink) {
    sink.store(newSink);
    std::lock_guard<std::mutex> hold(queueLock);
    // The worker logs where the thread that starts it logs: its client's log.
    if (!worker.joinable())
        worker = std::thread([this, log = common::bound_log_channel()] {
            common::log_binding bind(log);
            Run();
        });
}

void HttpRequestTask::Post(std::shared_ptr<HttpRequest> request) {
    if (!request) return;
    bool warm;
    {
        std::lock_guard<std::mutex> hold(queueLock);
        if (waiting < maxWaiting) {
            queue.push_back(Entry{std::move(request), std::string(), 0, std::string()});
            ++waiting;
        } else {
            // Only the URL is kept, for the completion; the body goes now.
            std::string url = request->url();
            request.reset();
            QueueRefusal(std::move(url), std::string());
        }
        wakeEvent->set();
        warm = NoteWaiting();
    }
    if (warm) http->WakeWarmUp();
}

void HttpRequestTask::PostRefused(const std::string& url, const std::string& reason) {
    bool warm;
    {
        std::lock_guard<std::mutex> hold(queueLock);
        QueueRefusal(url, reason);
        wakeEvent->set();
        warm = NoteWaiting();
    }
    if (warm) http->WakeWarmUp();
}

void HttpRequestTask::PostUnmade(std::string url) noexcept {
    try {
        bool warm;
        {
            std::lock_guard<std::mutex> hold(queueLock);
            if (!worker.joinable() || stopping.load()) return;
            try {
                QueueRefusal(std::move(url), kUnmade);
            } catch (const std::bad_alloc&) {
                ++unmadeWithoutEntry;
            }
            warm = NoteWaiting();
        }
        wakeEvent->set();
        if (warm) http->WakeWarmUp();
    } catch (...) {
        // The lock or the event failed: the thread primitives are broken and
        // the worker could not report it either.
    }
}

bool HttpRequestTask::NoteWaiting() {
    if (!warming || requestWaiting.load()) return false;
    // While the next request waits for its body, neither it nor the ones
    // behind it can go: the warm-up goes on until the body can be made.
    if (!warmingForBody && !queue.empty() && queue.front().request &&
        !queue.front().request->BodyReady())
        warmingForBody = true;
    if (warmingForBody) return false;
    requestWaiting.store(true);
    return true;
}

void HttpRequestTask::BodyReady() noexcept {
    try {
        bool warm = false;
        {
            std::lock_guard<std::mutex> hold(queueLock);
            if (warming && warmingForBody && !requestWaiting.load()) {
                warmingForBody = false;
                requestWaiting.store(true);
                warm = true;
            }
        }
        bodyMade.notify_all();
        if (warm) http->WakeWarmUp();
    } catch (...) {
        // The lock failed: the warm-up ends by itself.
    }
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
    // end that exchange from here. A kept connection closes with it.
    http->Abort();
    wakeEvent->set();
    bodyMade.notify_all();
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

void HttpRequestTask::Prepare(std::function<void()> work, std::string url) {
    std::lock_guard<std::mutex> hold(queueLock);
    prepareWork = std::move(work);
    warmUpUrl = std::move(url);
    preparing = true;
    wakeEvent->set();
}

bool HttpRequestTask::WaitPreparedForTesting(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> hold(queueLock);
    return prepared.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                             [&] { return !preparing; });
}

void HttpRequestTask::SetMaxWaitingForTesting(size_t limit) {
    std::lock_guard<std::mutex> hold(queueLock);
    maxWaiting = limit;
}

bool HttpRequestTask::OnHttpReqReceiveHeader(uint32_t contentLength, uint32_t statusCode,
                                             const wchar_t* headerText, uint32_t context) {
    IHttpReqSink* target = requestSink.load(std::memory_order_relaxed);
    if (target == nullptr) return true;
    bool go_on = false;
    common::guarded("HttpRequestTask::OnHttpReqReceiveHeader", [&] {
        go_on = target->OnHttpReqReceiveHeader(contentLength, statusCode, headerText, context);
    });
    return go_on;
}

bool HttpRequestTask::OnHttpReqReceive(const uint8_t* data, uint32_t size, uint32_t context) {
    IHttpReqSink* target = requestSink.load(std::memory_order_relaxed);
    if (target == nullptr) return true;
    bool go_on = false;
    common::guarded("HttpRequestTask::OnHttpReqReceive",
                    [&] { go_on = target->OnHttpReqReceive(data, size, context); });
    return go_on;
}

void HttpRequestTask::OnHttpReqCompleted(bool success, const wchar_t* url, uint32_t) {
    Complete(success, url);
}

void HttpRequestTask::Complete(bool success, const wchar_t* url) noexcept {
    if (completed) return;
    completed = true;
    IHttpReqSink* target = requestSink.load(std::memory_order_relaxed);
    if (target == nullptr) return;
    common::guarded("HttpRequestTask::OnHttpReqCompleted",
                    [&] { target->OnHttpReqCompleted(success, url, http->state().context); });
}

void HttpRequestTask::Run() {
    // Each request is guarded on its own; this is for the queue's own
    // primitives, whose failure ends the worker.
    common::guarded(" http req worker", [&] {
        bool libraryReady = false;
        for (;;) {
            if (stopping.load()) return;
            std::list<Entry> batch;
            uint64_t unmade = 0;
            std::function<void()> work;
            std::string warmUp;
            wakeEvent->wait();
            {
                std::lock_guard<std::mutex> hold(queueLock);
                if (stopping.load()) return;
                work.swap(prepareWork);
            }
            // The preparation comes before the requests posted after it.
            if (work) common::guarded(" http req worker", work);
            // The HTTP library's set-up, here rather than on the host's
            // thread, and after the preparation has started what runs
            // beside it.
            if (!libraryReady) {
                libraryReady = true;
                const std::string& failure = InitHttpLibrary();
                if (!failure.empty())
                    common::log_line(common::kLogError) << " http req worker " << failure;
            }
            {
                std::unique_lock<std::mutex> hold(queueLock);
                if (stopping.load()) return;
                // A request whose body is a moment off (the machine id is
                // quick where its sources answer at once) gains nothing from
                // a warm-up: the connection it would open is a fresh one's
                // cost, and one that is ended as the request comes wastes
                // its set-up. The warm-up runs only for a longer wait.
                if (!warmUpUrl.empty())
                    bodyMade.wait_for(hold, kBodyGrace, [&] {
                        return stopping.load() || queue.empty() || !queue.front().request ||
                               queue.front().request->BodyReady();
                    });
                if (stopping.load()) return;
                batch.swap(queue);
                unmade = std::exchange(unmadeWithoutEntry, 0);
                // Requests that came first open the connection themselves,
                // unless the first of them waits for its body: the
                // connection is opened while it waits.
                const bool bodyWaits =
                    !batch.empty() && batch.front().request && !batch.front().request->BodyReady();
                if ((batch.empty() && unmade == 0) || bodyWaits) {
                    warmUp.swap(warmUpUrl);
                    warming = !warmUp.empty();
                    warmingForBody = warming && bodyWaits;
                    requestWaiting.store(false);
                } else {
                    warmUpUrl.clear();
                }
                if (!warming && !prepareWork) preparing = false;
            }
            prepared.notify_all();
            if (!warmUp.empty()) {
                RunWarmUp(warmUp);
                {
                    std::lock_guard<std::mutex> hold(queueLock);
                    warming = warmingForBody = false;
                    if (!prepareWork && warmUpUrl.empty()) preparing = false;
                }
                prepared.notify_all();
                // A request posted meanwhile has woken the event: the next
                // round takes it.
                if (batch.empty() && unmade == 0) continue;
            }
            RunBatch(batch);
            // Requests that could not be made and had no memory for their
            // place in the queue: reported after the batch, without a URL.
            for (; unmade > 0; --unmade) {
                if (stopping.load()) return;
                Refuse(std::string(), kUnmade);
            }
        }
    });
}

void HttpRequestTask::RunBatch(std::list<Entry>& batch) {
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

void HttpRequestTask::RunWarmUp(const std::string& url) {
    std::optional<TransportSettings> next;
    {
        std::lock_guard<std::mutex> hold(queueLock);
        next.swap(settings);
    }
    if (next) http->Configure(*next);
    std::string outcome;
    common::guarded(" http warm-up", [&] { http->WarmUp(url, requestWaiting, outcome); });
    // No failure line: a gateway that cannot be reached is reported by the
    // first request that needs it.
    common::guarded(" http warm-up", [&] {
        common::log_line(common::kLogInfo)
            << " http warm-up url:" << common::url_for_log(url) << " " << outcome;
    });
}

bool HttpRequestTask::Begin() {
    std::optional<TransportSettings> next;
    {
        std::lock_guard<std::mutex> hold(queueLock);
        if (stopping.load()) return false;
        --waiting;
        next.swap(settings);
    }
    if (next) http->Configure(*next);
    return true;
}

void HttpRequestTask::RunOne(const std::shared_ptr<HttpRequest>& held) {
    const std::shared_ptr<HttpRequest> request = held;
    requestSink.store(sink.load(), std::memory_order_relaxed);
    completed = false;
    try {
        request->MakeBody();
        Exchange(*request);
    } catch (const std::exception& e) {
        Recover(*request, e.what());
    } catch (...) {
        Recover(*request, nullptr);
    }
}

void HttpRequestTask::Exchange(const HttpRequest& request) {
    TransportState& state = http->state();
    // Set for each request, so that nothing of a secure request carries over.
    state.secure = request.secure();
    state.requestFlags = state.secure ? kSecureRequestFlags : 0;
    state.sink = this;

    // UTF-8 all the way: only the WinInet transport makes wide text, at its calls.
    const std::string headers = request.BuildHeaderBlock();
    uint32_t bodyLength = 0;
    const std::shared_ptr<uint8_t[]> body = request.body(&bodyLength);
    std::string method = request.verb();
    if (method.empty() && request.usePost()) method = "POST";
    const std::string url = request.url();

    const bool ok = http->Request(url, headers, bodyLength == 0 ? nullptr : body.get(),
                                  static_cast<int32_t>(bodyLength), method);
    http->EndRequest();

    if (!ok) {
        common::log_line(common::kLogError) << " http req failed url " << common::url_for_log(url)
                                            << " ,reason:" << common::escaped(http->errorText());
    } else {
        const std::string type = request.type();
        common::log_line(common::kLogInfo) << " http req success url:" << common::url_for_log(url)
                                           << " type:" << (type.empty() ? "unknown" : type);
    }
}

void HttpRequestTask::Recover(const HttpRequest& request, const char* what) noexcept {
    // Something of the exchange threw (out of memory, say): it fails, and
    // the sink hears of it unless the transport had reported it already.
    common::guarded(" http req", [&] { http->EndRequest(); });
    std::string url;
    std::wstring wideUrl;
    common::guarded(" http req", [&] {
        url = request.url();
        wideUrl = Utf8ToWide(url);
    });
    Complete(false, wideUrl.c_str());
    common::guarded(" http req", [&] {
        common::log_line(common::kLogError)
            << " http req failed url " << common::url_for_log(url)
            << " ,reason:" << common::escaped(what ? what : "unknown exception");
    });
}

void HttpRequestTask::Refuse(const std::string& url, const std::string& reason) {
    requestSink.store(sink.load(), std::memory_order_relaxed);
    completed = false;
    std::wstring wideUrl;
    common::guarded(" http req", [&] { wideUrl = Utf8ToWide(url); });
    Complete(false, wideUrl.c_str());
    common::guarded(" http req", [&] {
        size_t limit;
        {
            std::lock_guard<std::mutex> hold(queueLock);
            limit = maxWaiting;
        }
        common::logger_stream line = common::log_line(common::kLogError);
        line << " http req failed url " << common::url_for_log(url) << " ,reason:refused, ";
        if (reason.empty())
            line << limit << " requests were waiting";
        else
            line << reason;
    });
}

}  // namespace tools::network
