// The request queue of one client: any thread posts requests; one worker
// thread runs them one after another in posting order, reports to the sink
// and writes one log line per request.
#ifndef VELMORA_NETWORK_HTTP_REQUEST_TASK_H_
#define VELMORA_NETWORK_HTTP_REQUEST_TASK_H_

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "network/http_req_sink.h"
#include "network/http_request.h"
#include "network/sync_event.h"
#include "network/wininet_http.h"

namespace tools::network {

class HttpRequestTask final : public IHttpReqSink {
  public:
    HttpRequestTask();
    // Stops and joins the worker; a request in progress and the rest of its
    // batch run to their end, requests still queued are dropped unsent.
    // Must not run on the worker thread (from inside a sink call). Not
    // virtual: the task's only virtual operations are the three sink calls.
    ~HttpRequestTask();
    HttpRequestTask(const HttpRequestTask&) = delete;
    HttpRequestTask& operator=(const HttpRequestTask&) = delete;

    // Stores the sink (null: the task's own, which accepts everything) and
    // starts the worker unless it runs already.
    void Start(IHttpReqSink* sink);
    // Queues the request and wakes the worker; never waits for a request.
    void Post(std::shared_ptr<HttpRequest> request);
    // Asks the worker to end after the batch it is running.
    void Stop();
    // Waits for the worker to end. Call after Stop.
    void Join();

    // The transport, for its test-only setters. Touch it only before Start.
    WinInetHttp& Transport() { return http; }

    bool OnHttpReqReceiveHeader(uint32_t contentLength, uint32_t statusCode,
                                const wchar_t* headerText, uint32_t context) override;
    bool OnHttpReqReceive(const uint8_t* data, uint32_t size, uint32_t context) override;
    void OnHttpReqCompleted(bool success, const wchar_t* url, uint32_t context) override;

  private:
    void Run();
    void RunOne(const std::shared_ptr<HttpRequest>& request);

    std::mutex queueLock;
    std::shared_ptr<win32::sync::event> wakeEvent;
    std::list<std::shared_ptr<HttpRequest>> queue;
    std::thread worker;
    bool stopping = false;
    WinInetHttp http;
    std::atomic<IHttpReqSink*> sink{nullptr};
};

}  // namespace tools::network

#endif  // VELMORA_NETWORK_HTTP_REQUEST_TASK_H_
