// The MinGW host beside msvc_host.cpp: the same requests of requests.h through
// the std::string slots (requestKovaVpList, reqAudienceP2PVPList), so that the
// gateway's records of the two can be compared, and the same two refused ones
// (through the text-typed slots, which alone can be given a null text).
// Run with VELMORA_GATEWAY_URL set; it logs into the current folder. Exit
// code 0 when every request completed, and only the refused ones failed.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "velmora/velmora.h"
// The header above must come first: requests.h uses its types.
#include "requests.h"

namespace {

std::string text(const char* p, uint32_t length) {
    return length == 0 ? std::string() : std::string(p, length);
}

class Callback : public IVelmoraCallback {
  public:
    void onLaunchResult(const char*, uint32_t, int32_t, const char*, uint32_t) override {}
    void onProxyListResult(int32_t, bool, const char*, uint32_t) override {}
    void onRequestCompleted(bool success) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++completed;
        if (!success) ++failed;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t completed = 0;
    uint32_t failed = 0;
};

}  // namespace

int main() {
    Callback callback;
    IVelmora* client = CreateInstance_Velmora();
    client->setCallback(&callback);
    client->init(".");
    for (uint32_t i = 0; i < kVpRequestCount; ++i) {
        if (i == kRefuseBefore) {
            velmoraText(client)->requestKovaVpListRecord(nullptr);
            velmoraText(client)->reqAudienceP2PVPListText(nullptr, 5, 2000000, 1);
        }
        const VpListRecord& r = kVpRequests[i];
        VpListParams p;
        p.is265 = r.is265;
        p.isAnchor = r.isAnchor;
        p.liveFlag = r.liveFlag;
        p.appId = r.appId;
        p.codeRate = r.codeRate;
        p.myUid = r.myUid;
        p.sid = r.sid;
        p.imsi = r.imsi;
        p.useCase = r.useCase;
        p.streamName = r.streamName;
        p.streamNameLen = r.streamNameLen;
        p.presenterClientType = r.presenterClientType;
        p.presenterText1 = text(r.presenterText1, r.presenterText1Len);
        p.presenterText2 = text(r.presenterText2, r.presenterText2Len);
        client->requestKovaVpList(p);
    }
    for (const P2PRequest& r : kP2PRequests)
        velmoraP2P(client)->reqAudienceP2PVPList(text(r.name, r.nameLen), r.rate, r.uid);
    const uint32_t total = kVpRequestCount + kRefusedCount + kP2PRequestCount;
    bool done;
    {
        std::unique_lock<std::mutex> lock(callback.mutex);
        done = callback.changed.wait_for(lock, std::chrono::seconds(60),
                                         [&] { return callback.completed == total; });
    }
    client->release();
    std::printf("%u requests, %u completed, %u failed\n", total, callback.completed,
                callback.failed);
    return done && callback.failed == kRefusedCount ? 0 : 1;
}
