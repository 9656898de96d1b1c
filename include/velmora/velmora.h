// Velmora: client library for the live-streaming platform's request gateway.
//
// A host obtains one client with CreateInstance_Velmora(), hands it a callback
// object, calls init() with a log directory and then asks for requests. Every
// request is queued and executed by the client's own worker thread; results
// reach the host through IVelmoraCallback on that worker thread.
//
// The layout of everything in this header is part of the binary interface
// between a host and the library: the order of the virtual functions, the
// order and types of the record fields. Do not reorder.
#ifndef VELMORA_VELMORA_H_
#define VELMORA_VELMORA_H_

#include <cstdint>
#include <string>

#if defined(_WIN32)
#if defined(VELMORA_BUILDING_DLL)
#define VELMORA_EXPORT __declspec(dllexport)
#else
#define VELMORA_EXPORT __declspec(dllimport)
#endif
#else
#define VELMORA_EXPORT __attribute__((visibility("default")))
#endif

// Parameters of a video proxy-list request. Passed by value; the client keeps
// its own copy of everything, including the two strings.
struct VpListParams {
    bool is265 = false;                // the stream is H.265 (audience request)
    bool isAnchor = false;             // true: presenter request; false: audience request
    bool liveFlag = false;             // presenter request only
    uint32_t appId = 0;                // client application id
    uint32_t codeRate = 0;             // requested code rate
    uint64_t myUid = 0;                // the user's id
    uint64_t sid = 0;                  // session / channel id
    uint64_t imsi = 0;                 // passed through to the inner request
    int32_t useCase = 0;               // kind of use
    const char* streamName = nullptr;  // one stream name, not NUL-terminated; may be null
    uint32_t streamNameLen = 0;        // length of streamName in bytes
    uint32_t presenterClientType = 0;  // presenter request only
    std::string presenterText1;        // presenter request only
    std::string presenterText2;        // presenter request only
};

// One dimension of a metric report: two NUL-terminated texts.
struct MetricDimensionItem {
    char name[100];
    char value[100];
};

// One numeric field of a metric report.
struct MetricFieldItem {
    char name[104];
    double value;
};

// Implemented by the host. Called on the client's worker thread. Every buffer
// is a temporary copy that is not NUL-terminated and is freed when the call
// returns; copy what you keep. Never release the client from inside a callback.
class IVelmoraCallback {
  public:
    virtual void onLaunchResult(const char* guid, uint32_t guidLen, int32_t time,
                                const char* clientIp, uint32_t clientIpLen) = 0;
    virtual void onProxyListResult(int32_t respId, bool isPresenter, const char* body,
                                   uint32_t bodyLen) = 0;
    virtual void onRequestCompleted(bool success) = 0;
};

// The client. No virtual destructor: end its life with release().
class IVelmora {
  public:
    virtual void init(const char* logDir) = 0;
    virtual void release() = 0;
    virtual void doLaunch() = 0;
    virtual void requestKovaVpList(VpListParams params) = 0;
    virtual void setCallback(IVelmoraCallback* cb) = 0;
    virtual void reportDetailV2(uint64_t uid, const char* metricName,
                                const MetricDimensionItem* dims, uint32_t dimCount,
                                const MetricFieldItem* fields, uint32_t fieldCount) = 0;
};

// The client's table has one more slot after the six of IVelmora: the P2P CDN
// proxy-list request. A host reaches it through this view of the same object:
//
//     IVelmora* v = CreateInstance_Velmora();
//     velmoraP2P(v)->reqAudienceP2PVPList("stream", 2000000, uid);
class IVelmoraP2P : public IVelmora {
  public:
    virtual void reqAudienceP2PVPList(const std::string& streamName, uint32_t rate,
                                      uint64_t uid) = 0;
};

// Every client the library creates is an IVelmoraP2P.
inline IVelmoraP2P* velmoraP2P(IVelmora* v) {
    return static_cast<IVelmoraP2P*>(v);
}

extern "C" VELMORA_EXPORT IVelmora* CreateInstance_Velmora();

// Signature of the export, for hosts that load the library at run time.
typedef IVelmora* (*CreateInstance_Velmora_fn)();

#endif  // VELMORA_VELMORA_H_
