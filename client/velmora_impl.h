// CVelmoraImpl: the one implementation of IVelmora.
//
// Request operations run on the host's thread: they build a service structure,
// wrap it in a WUP packet and queue it on the client's request task. The task's
// worker thread runs the requests one at a time and reports to this client as
// its sink; replies are decoded and the host's callbacks made on that thread.
#ifndef VELMORA_CLIENT_VELMORA_IMPL_H_
#define VELMORA_CLIENT_VELMORA_IMPL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/host_callback.h"
#include "client/servants.h"
#include "common/invokable.h"
#include "network/http_req_sink.h"
#include "network/http_request_task.h"
#include "velmora/velmora.h"

struct ClientSettings;

// IVelmoraText is IVelmora plus slots 6 to 8, so the primary table is
// IVelmora's six slots followed by reqAudienceP2PVPList and the two
// text-typed requests.
class CVelmoraImpl : public IVelmoraText,
                     tools::invokable<CVelmoraImpl>,
                     public tools::network::IHttpReqSink {
  public:
    // Slot 6 (IVelmoraP2P) and slots 7 and 8 (IVelmoraText).
    void reqAudienceP2PVPList(const std::string& streamName, uint32_t rate, uint64_t uid) override;
    void requestKovaVpListRecord(const VpListRecord* params) override;
    void reqAudienceP2PVPListText(const char* streamName, uint32_t streamNameLen, uint32_t rate,
                                  uint64_t uid) override;

    CVelmoraImpl();
    ~CVelmoraImpl() override;
    CVelmoraImpl(const CVelmoraImpl&) = delete;
    CVelmoraImpl& operator=(const CVelmoraImpl&) = delete;

    // IVelmora
    void init(const char* logDir) override;
    void release() override;
    void doLaunch() override;
    void requestKovaVpList(VpListParams params) override;
    void setCallback(IVelmoraCallback* cb) override;
    void reportDetailV2(uint64_t uid, const char* metricName, const MetricDimensionItem* dims,
                        uint32_t dimCount, const MetricFieldItem* fields,
                        uint32_t fieldCount) override;

    // IHttpReqSink, called on the worker thread.
    bool OnHttpReqReceiveHeader(uint32_t contentLength, uint32_t statusCode,
                                const wchar_t* headerText, uint32_t context) override;
    bool OnHttpReqReceive(const uint8_t* data, uint32_t size, uint32_t context) override;
    void OnHttpReqCompleted(bool success, const wchar_t* url, uint32_t context) override;

    // Queues one request structure for servant `servantId` and function
    // `funcName`; returns the request id, or 0 when nothing was queued.
    template <class Req>
    uint32_t _sendUrlRequest(const Req& req, int32_t servantId, const std::string& funcName);

    // Decodes one complete reply and hands it to the handler of its function.
    void handleResponse(const std::vector<char>& reply);
    void dispatchResponse(const std::string& funcName, const std::vector<char>& reply);
    void onDoLaunchRsp(const std::vector<char>& reply);
    void onGetKovaVpListRes(const std::vector<char>& reply);

    // Views for tests and tools.
    const std::string& userAgentText() const { return userAgent; }
    // The machine id the worker derived (empty until it has; read it once a
    // request has completed).
    const std::string& machineIdText() const { return machineId; }
    std::string currentLaunchGuid() const;
    ServantTables& tables() { return servantTables; }
    bool ownsProcessLogger() const { return logGuard != nullptr; }
    // Seeds the request-id counter (the next id is value + 1, modulo 4294967295).
    void setRequestSeqForTesting(uint32_t value) { requestSeq.store(value); }
    // The transport, for test-only time-outs; touch it only before init.
    tools::network::HttpRequestTask& requestTaskForTesting() { return httpTask; }

  private:
    // The one builder of each proxy-list request, behind its std::string slot
    // and its text-typed slot alike.
    void sendVpList(const VpListParams& params);
    void sendP2PVpList(const std::string& streamName, uint32_t rate, uint64_t uid);
    // Logs why operation's request was refused and queues its failure, in
    // turn, to the servant's URL; nothing is sent. Before init: nothing.
    void refuse(const char* operation, int32_t servantId, const std::string& why);
    // Runs a request operation; when it throws, what was thrown is logged and
    // the request, which could not be made, fails in its turn.
    template <class Body>
    void guardedRequest(const char* operation, int32_t servantId, Body&& body) noexcept;
    void failUnmadeRequest(int32_t servantId) noexcept;
    void startLog(const char* logDir, const ClientSettings& settings);
    void startRequests(const ClientSettings& settings);

    uint32_t nextRequestId();
    void setLaunchGuid(std::string guid);
    // Resolves the servant and writes the request's log line; false when
    // nothing is to be sent.
    bool beginRequest(int32_t servantId, const std::string& funcName, ServantInfo& servant,
                      std::string& url);
    // A request to url with the headers of every request, its body still to set.
    std::shared_ptr<tools::network::HttpRequest> makeRequest(const std::string& url,
                                                             const std::string& funcName);
    // Worker thread: starts deriving the machine id on a thread of its own.
    void deriveMachineId();
    // Worker thread: the machine id, once derived (waiting for that thread).
    const std::string& workerMachineId();

    tools::network::HttpRequestTask httpTask;  // first: stopped before anything else goes
    ServantTables servantTables;               // servant id -> servant, host kind -> base URL
    std::atomic<uint32_t> requestSeq{0};
    std::string userAgent;
    mutable std::mutex launchGuidMutex;
    std::string launchGuid;
    std::string machineId;         // the worker's
    std::thread machineIdThread;   // started and joined by the worker
    std::string derivedMachineId;  // machineIdThread's, until joined
    // Whether a launch can have its body now: no derivation under way.
    std::atomic<bool> machineIdDerived{true};
    struct LogGuard {};
    std::unique_ptr<LogGuard> logGuard;  // set: this client created the process logger
    HostCallback callback;

    // The reply being gathered on the worker thread (one request at a time).
    // It grows with the bytes that arrive, whatever length was announced, up
    // to the transport's reply limit.
    std::vector<char> replyBody;
};

#endif  // VELMORA_CLIENT_VELMORA_IMPL_H_
