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
#include "common/logger.h"
#include "network/http_req_sink.h"
#include "network/http_request_task.h"
#include "velmora/velmora.h"

struct ClientSettings;

// IVelmoraControl is IVelmora plus slots 6 to 15, so the primary table is
// IVelmora's six slots followed by reqAudienceP2PVPList, the two text-typed
// requests and the slots of IVelmoraControl.
class CVelmoraImpl : public IVelmoraControl,
                     tools::invokable<CVelmoraImpl>,
                     public tools::network::IHttpReqSink {
  public:
    // Slot 6 (IVelmoraP2P) and slots 7 and 8 (IVelmoraText).
    void reqAudienceP2PVPList(const std::string& streamName, uint32_t rate, uint64_t uid) override;
    void requestKovaVpListRecord(const VpListRecord* params) override;
    void reqAudienceP2PVPListText(const char* streamName, uint32_t streamNameLen, uint32_t rate,
                                  uint64_t uid) override;
    // Slots 9 to 15 (IVelmoraControl).
    int32_t initWithOptions(const VelmoraOptions* options, char* message,
                            uint32_t messageSize) override;
    const char* libraryVersion() override;
    uint32_t libraryVersionNumber() override;
    uint32_t doLaunchId() override;
    uint32_t requestKovaVpListRecordId(const VpListRecord* params) override;
    uint32_t reqAudienceP2PVPListTextId(const char* streamName, uint32_t streamNameLen,
                                        uint32_t rate, uint64_t uid) override;
    uint32_t reportDetailV2Id(uint64_t uid, const char* metricName, const MetricDimensionItem* dims,
                              uint32_t dimCount, const MetricFieldItem* fields,
                              uint32_t fieldCount) override;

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
    // `funcName`; returns the request id, or 0 when nothing was queued. The
    // id is also stored in `id` as soon as it is taken.
    template <class Req>
    uint32_t _sendUrlRequest(const Req& req, int32_t servantId, const std::string& funcName,
                             uint32_t& id);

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
    // The client's logger (null: none; before init, or logging nowhere), and
    // its channel, for a test to log into.
    std::shared_ptr<common::logger> currentLogger() const { return logChannel.get(); }
    const common::log_channel& logChannelForTesting() const { return logChannel; }
    // Seeds the request-id counter (the next id is value + 1; after
    // 4294967294 comes 1).
    void setRequestSeqForTesting(uint32_t value) { requestSeq.store(value); }
    // The transport, for test-only time-outs; touch it only before init.
    tools::network::HttpRequestTask& requestTaskForTesting() { return httpTask; }

  private:
    // The one builder of each request, behind its slots with and without an
    // id alike; each stores the request's id in `id` once it takes one.
    void sendLaunch(uint32_t& id);
    void sendVpListRecord(const VpListRecord* record, uint32_t& id);
    void sendVpList(const VpListParams& params, uint32_t& id);
    void sendP2PVpListText(const char* streamName, uint32_t streamNameLen, uint32_t rate,
                           uint64_t uid, uint32_t& id);
    void sendP2PVpList(const std::string& streamName, uint32_t rate, uint64_t uid, uint32_t& id);
    void sendMetric(uint64_t uid, const char* metricName, const MetricDimensionItem* dims,
                    uint32_t dimCount, const MetricFieldItem* fields, uint32_t fieldCount,
                    uint32_t& id);
    // Logs why operation's request was refused and queues its failure, in
    // turn, to the servant's URL; nothing is sent. Before init: nothing.
    void refuse(const char* operation, int32_t servantId, const std::string& why, uint32_t& id);
    // Runs a request operation on the calling thread, its lines in this
    // client's log; when it throws, what was thrown is logged and the
    // request, which could not be made, fails in its turn. Returns the
    // request's id, 0 when nothing was queued.
    template <class Body>
    uint32_t guardedRequest(const char* operation, int32_t servantId, Body&& body) noexcept;
    uint32_t failUnmadeRequest(int32_t servantId, uint32_t id) noexcept;
    // init and initWithOptions: starts the log and the requests with the
    // settings; false, with the reason, when the requests could not start.
    bool start(const ClientSettings& settings, std::string* why);
    void startLog(const ClientSettings& settings);
    void startRequests(const ClientSettings& settings);
    // Writes the refusal of a record: to the running client's log, or to a
    // log made from the settings for this line alone (none without them).
    void logRefusal(const ClientSettings* settings, const std::string& text);

    uint32_t nextRequestId();
    void setLaunchGuid(std::string guid);
    // Resolves the servant and writes the request's log line; false when
    // nothing is to be sent.
    bool beginRequest(int32_t servantId, const std::string& funcName, ServantInfo& servant,
                      std::string& url);
    // A request to url with the headers of every request, its body still to
    // set. The guid goes in as the worker sends it (the reply to a launch
    // queued before it has been handled by then).
    std::shared_ptr<tools::network::HttpRequest> makeRequest(const std::string& url,
                                                             const std::string& funcName);
    // Adds a header, or logs why it is left out.
    void addHeader(tools::network::HttpRequest& request, const std::string& key,
                   const std::string& value);
    // Worker thread: starts deriving the machine id on a thread of its own.
    void deriveMachineId();
    // Worker thread: the machine id, once derived (waiting for that thread).
    const std::string& workerMachineId();

    // This client's log. Its worker is bound to it for its life, a host
    // thread for each call into the client: every line the client, its
    // worker and its transport write goes here. Declared first, so that it
    // goes last.
    common::log_channel logChannel;
    tools::network::HttpRequestTask httpTask;  // stopped before anything else goes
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
    bool started = false;  // init's; the requests were started
    HostCallback callback;

    // The reply being gathered on the worker thread (one request at a time).
    // It grows with the bytes that arrive, whatever length was announced, up
    // to the transport's reply limit.
    std::vector<char> replyBody;
};

#endif  // VELMORA_CLIENT_VELMORA_IMPL_H_
