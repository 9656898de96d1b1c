// The request queue of one client: any thread posts requests; one worker
// thread runs them one after another in posting order, reports to the sink
// and writes one log line per request.
#ifndef VELMORA_NETWORK_HTTP_REQUEST_TASK_H_
#define VELMORA_NETWORK_HTTP_REQUEST_TASK_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "network/http_req_sink.h"
#include "network/http_request.h"
#include "network/http_transport.h"
#include "network/sync_event.h"

namespace tools::network {

class HttpRequestTask final : public IHttpReqSink {
  public:
    // At most this many posted requests wait to be run; a request posted
    // beyond them is refused.
    static constexpr size_t kMaxWaiting = 10000;
    // How long the worker waits for the body of a first request before it
    // opens the connection while the request waits (see Run).
    static constexpr std::chrono::milliseconds kBodyGrace{20};

    HttpRequestTask();
    // Stops and joins the worker (see Stop). Must not run on the worker
    // thread (from inside a sink call). Not virtual: the task's only virtual
    // operations are the three sink calls.
    ~HttpRequestTask();
    HttpRequestTask(const HttpRequestTask&) = delete;
    HttpRequestTask& operator=(const HttpRequestTask&) = delete;

    // Stores the sink (null: the task's own, which accepts everything) and
    // starts the worker unless it runs already. The worker's lines, the
    // transport's among them, go to the log channel the calling thread is
    // bound to (common::log_binding), for the worker's life.
    void Start(IHttpReqSink* sink);
    // Queues the request and wakes the worker; never waits for a request.
    // With kMaxWaiting requests waiting, the request is refused instead: the
    // worker reports it failed (completion and log line) in its turn, after
    // the requests posted before it, and nothing of it is kept meanwhile.
    // When it throws (out of memory), nothing was queued.
    void Post(std::shared_ptr<HttpRequest> request);
    // Queues a request to url that was refused before it was made: the worker
    // reports it failed, with the reason in its log line, in its turn after
    // the requests posted before it; nothing is sent.
    void PostRefused(const std::string& url, const std::string& reason);
    // A request to `url` that could not be made (building it threw): once the
    // worker runs, it reports it failed in its turn, as a refused one, with
    // the reason "the request could not be made". Does nothing before Start
    // and after Stop. Never throws: without memory even for its entry the
    // failure is still reported, after the batch the worker is taking.
    void PostUnmade(std::string url) noexcept;
    // Asks the worker to end: the exchange in flight is aborted at once and
    // fails (completion and log line); the rest of the batch and the queue
    // are dropped without sink calls. Later posts are never run.
    void Stop();
    // Waits for the worker to end. Call after Stop.
    void Join();

    // Settings for the requests that start from now on; any thread.
    void Configure(const TransportSettings& settings);
    // Work for the worker before the requests posted from now on: it runs
    // `work` (unless null) in its turn, and then, when `warmUpUrl` is not
    // empty, opens the connection to that URL's server ahead of the first
    // request (HttpTransport::WarmUp), silently but for one log line: when
    // no request waits, or while the next one waits for its body
    // (HttpRequest::BodyReady). A request that can run is not held up by the
    // warm-up (see WarmUp). Any thread; a later call replaces what has not
    // begun.
    void Prepare(std::function<void()> work, std::string warmUpUrl);
    // Any thread: the body of a request that waited for it can be made now.
    void BodyReady() noexcept;

    // The transport, for its test-only setters. Touch it only before Start.
    HttpTransport& Transport() { return *http; }
    void SetMaxWaitingForTesting(size_t limit);
    // Waits until the worker is through with what Prepare gave it (the work
    // and the warm-up, done or not needed); false on time-out.
    bool WaitPreparedForTesting(uint32_t timeoutMs);

    // The transport reports to the task, which hands each call on to the
    // request's sink (or accepts everything when there is none). A sink call
    // that throws is logged and aborts the request, which fails; the
    // completion reaches the sink once per request whatever happens.
    bool OnHttpReqReceiveHeader(uint32_t contentLength, uint32_t statusCode,
                                const wchar_t* headerText, uint32_t context) override;
    bool OnHttpReqReceive(const uint8_t* data, uint32_t size, uint32_t context) override;
    void OnHttpReqCompleted(bool success, const wchar_t* url, uint32_t context) override;

  private:
    // A posted request, or a run of refused ones to the same URL for the same
    // reason (one entry however many, so that refusing costs no memory). An
    // empty reason: the queue was full.
    struct Entry {
        std::shared_ptr<HttpRequest> request;
        std::string refusedUrl;
        uint64_t refused = 0;
        std::string reason;
    };

    void Run();
    void RunBatch(std::list<Entry>& batch);
    void RunWarmUp(const std::string& url);
    // Under queueLock, after queueing: whether a warm-up under way has to
    // hear of it (WakeWarmUp, once the lock is released).
    bool NoteWaiting();
    // Takes one waiting request off the count; false once stopping.
    bool Begin();
    // Runs one exchange; whatever it throws fails the request (once).
    void RunOne(const std::shared_ptr<HttpRequest>& request);
    void Exchange(const HttpRequest& request);
    void Recover(const HttpRequest& request, const char* what) noexcept;
    void QueueRefusal(std::string url, const std::string& reason);  // under queueLock
    void Refuse(const std::string& url, const std::string& reason);
    // Reports the completion to the request's sink, at most once per request.
    void Complete(bool success, const wchar_t* url) noexcept;

    std::mutex queueLock;
    std::shared_ptr<win32::sync::event> wakeEvent;
    std::list<Entry> queue;
    std::thread worker;
    std::atomic<bool> stopping{false};  // written under queueLock
    size_t waiting = 0;                 // accepted, not yet started; under queueLock
    size_t maxWaiting = kMaxWaiting;
    std::optional<TransportSettings> settings;  // not yet applied; under queueLock
    uint64_t unmadeWithoutEntry = 0;            // PostUnmade without memory; under queueLock
    std::function<void()> prepareWork;          // under queueLock
    std::string warmUpUrl;                      // under queueLock; empty: none to do
    bool warming = false;                       // a warm-up runs; under queueLock
    bool warmingForBody = false;                // ... while the next request waits for its body
    bool preparing = false;  // Prepare's work or warm-up not through; under queueLock
    std::condition_variable prepared;
    std::condition_variable bodyMade;         // a waiting request's body can be made
    std::atomic<bool> requestWaiting{false};  // set under queueLock while warming
    const std::unique_ptr<HttpTransport> http;
    std::atomic<IHttpReqSink*> sink{nullptr};
    // The sink of the request the worker runs (atomic, as a test may call the
    // task's sink operations from its own thread), and whether that
    // request's completion has been reported (the worker's only).
    std::atomic<IHttpReqSink*> requestSink{nullptr};
    bool completed = false;
};

}  // namespace tools::network

#endif  // VELMORA_NETWORK_HTTP_REQUEST_TASK_H_
