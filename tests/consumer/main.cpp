// consumer: a launch and an audience proxy-list request against the gateway
// named by VELMORA_GATEWAY_URL, the reply decoded with velmora::protocol.
// Built with VELMORA_NO_STD_STRING it asks through the text-typed slot, as a
// host with another C++ library does. It starts the client with an options
// record (a refused one first) and takes the log through a sink as well.
//
//   consumer LOG_DIR STREAM
//
// Prints what it got; exits 0 only when the launch gave a guid, the reply
// decoded to an audience proxy list for STREAM with its request id, the
// library loaded is the version of the headers, and the sink got the log.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "library_version.h"
#include "velmora/proxy_list_reply.h"
#include "velmora/velmora.h"
#include "velmora/version.h"

namespace {

// Collects what the client's callbacks deliver; each callback and waitCompleted take mutex_, and
// main reads the fields under that same mutex once the requests have completed.
class Callback : public IVelmoraCallback {
  public:
    void onLaunchResult(const char* guid, uint32_t guidLen, int32_t, const char*,
                        uint32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // assign with the length copies exactly guidLen bytes, so the guid needs no terminating
        // NUL.
        guid_.assign(guid, guidLen);
    }
    void onProxyListResult(int32_t respId, bool, const char* body, uint32_t bodyLen) override {
        // The body is freed when this returns: decode it here.
        velmora::DecodeResult<velmora::ProxyListReply> reply =
            velmora::decodeProxyListReply(body, bodyLen);
        // Decoding runs before the lock is taken, so only the store of the result is held under
        // mutex_.
        std::lock_guard<std::mutex> lock(mutex_);
        respId_ = respId;
        reply_ = std::move(reply);
    }
    void onRequestCompleted(bool success) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Records the thread completions arrive on, so main can check the log sink ran on neither
        // this thread nor its own.
        worker_ = std::this_thread::get_id();
        ++completed_;
        if (!success) ++failed_;
        changed_.notify_all();
    }

    // Waits up to 30 seconds for at least count completions in all, the launch included, and
    // returns false on time-out; the predicate form rechecks after spurious wake-ups.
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
    std::thread::id worker_;
};

// The host's own log, as the library's sink feeds it.
struct HostLog {
    // Matches the sink signature: context is the HostLog given as logSinkContext, and the text is
    // read by its length, not up to a NUL.
    static void VELMORA_CALLBACK take(void* context, int32_t level, const char* text,
                                      uint32_t textLen) {
        auto* log = static_cast<HostLog*>(context);
        std::lock_guard<std::mutex> lock(log->mutex);
        log->levels.insert(level);
        log->threads.insert(std::this_thread::get_id());
        // The version macro is spliced between spaces by literal concatenation, so with headers at
        // 1.2.3 a line holding version=1.2.30 does not match.
        if (std::string(text, textLen).find(" version=" VELMORA_VERSION " ") != std::string::npos)
            log->sawVersion = true;
    }
    std::mutex mutex;
    std::set<int32_t> levels;
    std::set<std::thread::id> threads;
    bool sawVersion = false;
};

// Prints one ok or FAILED line and passes ok through, so it can be and-ed into the result or
// tested at once.
bool check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    return ok;
}

}  // namespace

// Exits 2 on wrong arguments, 1 as soon as a step the rest depends on fails, otherwise 0 only if
// every check held.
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
    HostLog hostLog;
    IVelmora* client = CreateInstance_Velmora();
    if (!check(client != nullptr, "a client was made")) return 1;
    client->setCallback(&callback);
    // The calls below that take options, return request ids or name the version go through this
    // interface.
    IVelmoraControl* control = velmoraControl(client);
    ok &= check(std::string(control->libraryVersion()) == VELMORA_VERSION &&
                    control->libraryVersionNumber() == VELMORA_VERSION_NUMBER,
                "the library names the headers' version at run time");
    VelmoraOptions options;  // every field not set: the environment's gateway
    options.logDir = argv[1];
    options.logLevel = 7;
    char why[256];
    // Level 7 is refused first; the same record is then corrected and reused, so the fields never
    // set stay unset for the second start.
    ok &= check(control->initWithOptions(&options, why, sizeof why) == kVelmoraRefused &&
                    std::string(why) == "logLevel=7 is not from 0 to 4",
                "a log level out of range is refused with its text");
    options.logLevel = kVelmoraLogInfo;
    options.logSink = HostLog::take;
    options.logSinkContext = &hostLog;
    // On refusal why holds the reason, printed before giving up, since no request can follow
    // without a started client.
    if (!check(control->initWithOptions(&options, why, sizeof why) == kVelmoraOk,
               "the client starts with the options")) {
        std::printf("refused: %s\n", why);
        return 1;
    }
    // Ids count from 1 in the order requests are made, so the launch is 1 and the proxy-list
    // request after it 2.
    const uint32_t launchId = control->doLaunchId();
    ok &= check(launchId == 1, "the launch is request 1");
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
    const uint32_t listId = control->requestKovaVpListRecordId(&params);
#else
    client->requestKovaVpList(params);
    // requestKovaVpList returns no id, so it is taken as 2 from that order: the launch took 1.
    const uint32_t listId = 2;
#endif
    // 2 counts the launch's completion as well as this request's.
    ok &= check(callback.waitCompleted(2), "proxy-list request completed");
    // Released first, so the log writer has stopped before the sink's record is judged.
    client->release();
    {
        std::lock_guard<std::mutex> lock(hostLog.mutex);
        // Info lines must have come and Debug ones none, since the start asked for
        // kVelmoraLogInfo.
        ok &= check(hostLog.sawVersion && hostLog.levels.count(kVelmoraLogDebug) == 0 &&
                        hostLog.levels.count(kVelmoraLogInfo) == 1,
                    "the sink got the log from the level asked, the start-up line's version");
        // Exactly one thread, neither main's nor the worker that onRequestCompleted recorded.
        ok &= check(hostLog.threads.size() == 1 &&
                        hostLog.threads.count(std::this_thread::get_id()) == 0 &&
                        hostLog.threads.count(callback.worker_) == 0,
                    "the sink was called on one thread, neither the host's nor the worker's");
    }

    // Held to the end of main, so each read of callback's fields below is under its mutex.
    std::lock_guard<std::mutex> lock(callback.mutex_);
    std::printf("guid %s\n", callback.guid_.c_str());
    ok &= check(callback.failed_ == 0, "both requests succeeded");
    ok &= check(callback.guid_.size() == 32, "launch gave a guid");
    const auto& r = callback.reply_;
    // DecodeResult tests false when decoding failed; error then gives the byte offset and reason.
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
    // respId_ stays -1 if no reply arrived, which fails this check.
    ok &= check(v.requestId == callback.respId_ && static_cast<uint32_t>(v.requestId) == listId,
                "the reply's request id is the callback's, the one the request returned");
    ok &= check(v.kind == velmora::ProxyListKind::kAudience, "an audience proxy list");
    ok &= check(v.streams.size() == 1 && v.streams[0].streamName == stream && proxies > 0,
                "proxies for the stream asked for");
    return ok ? 0 : 1;
}
