// consumer: a launch and an audience proxy-list request against the gateway
// named by VELMORA_GATEWAY_URL, the reply decoded with velmora::protocol.
// Built with VELMORA_NO_STD_STRING it asks through the text-typed slot, as a
// host with another C++ library does.
//
//   consumer LOG_DIR STREAM
//
// Prints what it got; exits 0 only when the launch gave a guid, the reply
// decoded to an audience proxy list for STREAM with its request id, and the
// library loaded is the version of the headers.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "library_version.h"
#include "velmora/proxy_list_reply.h"
#include "velmora/velmora.h"
#include "velmora/version.h"

namespace {

class Callback : public IVelmoraCallback {
  public:
    void onLaunchResult(const char* guid, uint32_t guidLen, int32_t, const char*,
                        uint32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        guid_.assign(guid, guidLen);
    }
    void onProxyListResult(int32_t respId, bool, const char* body, uint32_t bodyLen) override {
        // The body is freed when this returns: decode it here.
        velmora::DecodeResult<velmora::ProxyListReply> reply =
            velmora::decodeProxyListReply(body, bodyLen);
        std::lock_guard<std::mutex> lock(mutex_);
        respId_ = respId;
        reply_ = std::move(reply);
    }
    void onRequestCompleted(bool success) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++completed_;
        if (!success) ++failed_;
        changed_.notify_all();
    }

    bool waitCompleted(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return completed_ >= count; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int completed_ = 0;
    int failed_ = 0;
    std::string guid_;
    int32_t respId_ = -1;
    velmora::DecodeResult<velmora::ProxyListReply> reply_;
};

bool check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: consumer LOG_DIR STREAM\n");
        return 2;
    }
    const std::string stream = argv[2];
    const std::string loaded = loadedLibraryVersion();
    std::printf("headers %s, library %s\n", VELMORA_VERSION, loaded.c_str());
    bool ok = check(loaded == VELMORA_VERSION, "the library is the headers' version");

    Callback callback;
    IVelmora* client = CreateInstance_Velmora();
    if (!check(client != nullptr, "a client was made")) return 1;
    client->setCallback(&callback);
    client->init(argv[1]);
    client->doLaunch();
    ok &= check(callback.waitCompleted(1), "launch completed");

#if defined(VELMORA_NO_STD_STRING)
    std::printf("asking through requestKovaVpListRecord\n");
    VpListRecord params;
#else
    std::printf("asking through requestKovaVpList\n");
    VpListParams params;
#endif
    params.appId = 66;
    params.codeRate = 2000;
    params.myUid = 10001;
    params.streamName = stream.data();
    params.streamNameLen = static_cast<uint32_t>(stream.size());
#if defined(VELMORA_NO_STD_STRING)
    velmoraText(client)->requestKovaVpListRecord(&params);
#else
    client->requestKovaVpList(params);
#endif
    ok &= check(callback.waitCompleted(2), "proxy-list request completed");
    client->release();

    std::lock_guard<std::mutex> lock(callback.mutex_);
    std::printf("guid %s\n", callback.guid_.c_str());
    ok &= check(callback.failed_ == 0, "both requests succeeded");
    ok &= check(callback.guid_.size() == 32, "launch gave a guid");
    const auto& r = callback.reply_;
    if (!r) {
        std::printf("reply does not decode at byte %zu: %s\n", r.error.offset,
                    r.error.message.c_str());
        return 1;
    }
    const velmora::ProxyListReply& v = r.value;
    std::printf("reply id %d, return %d, %zu stream(s)\n", v.requestId, v.returnCode,
                v.streams.size());
    size_t proxies = 0;
    for (const velmora::StreamProxies& s : v.streams) {
        for (const velmora::StreamAllocation& a : s.allocations) {
            for (const velmora::Proxy& p : a.videoProxyInfos) {
                std::printf("  %s group %s proxy %s ports %zu\n", s.streamName.c_str(),
                            a.streamGroupId.text.c_str(), p.ip.c_str(), p.portsA.size());
                ++proxies;
            }
        }
    }
    ok &= check(v.returnCode == 0, "return code 0");
    ok &= check(v.requestId == callback.respId_ && v.requestId == 2,
                "the reply's request id is the callback's, the second request's");
    ok &= check(v.kind == velmora::ProxyListKind::kAudience, "an audience proxy list");
    ok &= check(v.streams.size() == 1 && v.streams[0].streamName == stream && proxies > 0,
                "proxies for the stream asked for");
    return ok ? 0 : 1;
}
