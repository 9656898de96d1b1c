#include "client/velmora_impl.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>
#include <utility>

#include "client/platform.h"
#include "client/proxy_list_client.h"
#include "client/reply_error_log.h"
#include "client/settings.h"
#include "client/user_agent.h"
#include "codec/wup_packet.h"
#include "common/guarded.h"
#include "common/log_text.h"
#include "common/logger.h"
#include "common/sys.h"
#include "identity/machine_id.h"
#include "messages/kova.h"
#include "network/http_request.h"
#include "network/http_transport.h"
#include "network/wide_text.h"
#include "velmora/version.h"

// The records a host hands over, as the 32-bit DLL lays them out: hosts
// compiled against velmora.h by other compilers must see the same. Every
// field's offset is pinned, so that two fields of one size swapped fail too.
static_assert(sizeof(void*) != 4 || sizeof(VpListParams) == 104, "VpListParams is 104 bytes");
static_assert(sizeof(void*) != 4 || sizeof(VpListRecord) == 72, "VpListRecord is 72 bytes");
static_assert(sizeof(MetricDimensionItem) == 200, "MetricDimensionItem is 200 bytes");
static_assert(sizeof(void*) != 4 || sizeof(MetricFieldItem) == 112, "MetricFieldItem is 112 bytes");
static_assert(sizeof(void*) != 4 || (alignof(VpListParams) == 8 && alignof(VpListRecord) == 8 &&
                                     alignof(MetricFieldItem) == 8),
              "the records with 64-bit fields are 8-aligned, as Visual C++ aligns them");
static_assert(alignof(MetricDimensionItem) == 1, "MetricDimensionItem is 1-aligned");
#define VELMORA_PIN_32(record, field, at)                                \
    static_assert(sizeof(void*) != 4 || offsetof(record, field) == (at), \
                  #record "::" #field " is at " #at)
#define VELMORA_PIN_BOTH_RECORDS(field, at)  \
    VELMORA_PIN_32(VpListParams, field, at); \
    VELMORA_PIN_32(VpListRecord, field, at)
VELMORA_PIN_BOTH_RECORDS(is265, 0);
VELMORA_PIN_BOTH_RECORDS(isAnchor, 1);
VELMORA_PIN_BOTH_RECORDS(liveFlag, 2);
VELMORA_PIN_BOTH_RECORDS(appId, 4);
VELMORA_PIN_BOTH_RECORDS(codeRate, 8);
VELMORA_PIN_BOTH_RECORDS(myUid, 16);
VELMORA_PIN_BOTH_RECORDS(sid, 24);
VELMORA_PIN_BOTH_RECORDS(imsi, 32);
VELMORA_PIN_BOTH_RECORDS(useCase, 40);
VELMORA_PIN_BOTH_RECORDS(streamName, 44);
VELMORA_PIN_BOTH_RECORDS(streamNameLen, 48);
VELMORA_PIN_BOTH_RECORDS(presenterClientType, 52);
VELMORA_PIN_BOTH_RECORDS(presenterText1, 56);
VELMORA_PIN_32(VpListParams, presenterText2, 80);
VELMORA_PIN_32(VpListRecord, presenterText1Len, 60);
VELMORA_PIN_32(VpListRecord, presenterText2, 64);
VELMORA_PIN_32(VpListRecord, presenterText2Len, 68);
VELMORA_PIN_32(MetricDimensionItem, name, 0);
VELMORA_PIN_32(MetricDimensionItem, value, 100);
VELMORA_PIN_32(MetricFieldItem, name, 0);
VELMORA_PIN_32(MetricFieldItem, value, 104);
// The options record: a later field is appended past its size (88), never
// into its tail padding, which an older host's record leaves undefined.
static_assert(sizeof(void*) != 4 || (sizeof(VelmoraOptions) == 88 && alignof(VelmoraOptions) == 8),
              "VelmoraOptions is 88 bytes, 8-aligned");
VELMORA_PIN_32(VelmoraOptions, size, 0);
VELMORA_PIN_32(VelmoraOptions, gatewayUrl, 4);
VELMORA_PIN_32(VelmoraOptions, caFile, 8);
VELMORA_PIN_32(VelmoraOptions, timeoutMs, 12);
VELMORA_PIN_32(VelmoraOptions, requestTimeoutMs, 16);
VELMORA_PIN_32(VelmoraOptions, keepAlive, 20);
VELMORA_PIN_32(VelmoraOptions, proxyMode, 24);
VELMORA_PIN_32(VelmoraOptions, proxyHost, 28);
VELMORA_PIN_32(VelmoraOptions, proxyPort, 32);
VELMORA_PIN_32(VelmoraOptions, proxyUser, 36);
VELMORA_PIN_32(VelmoraOptions, proxyPassword, 40);
VELMORA_PIN_32(VelmoraOptions, logDir, 44);
VELMORA_PIN_32(VelmoraOptions, replyLimitBytes, 48);
VELMORA_PIN_32(VelmoraOptions, logMaxBytes, 56);
VELMORA_PIN_32(VelmoraOptions, logLevel, 64);
VELMORA_PIN_32(VelmoraOptions, logToStdout, 68);
VELMORA_PIN_32(VelmoraOptions, logToFile, 72);
VELMORA_PIN_32(VelmoraOptions, logSink, 76);
VELMORA_PIN_32(VelmoraOptions, logSinkContext, 80);
#undef VELMORA_PIN_BOTH_RECORDS
#undef VELMORA_PIN_32

namespace {

constexpr char kFuncLaunch[] = "doLaunch";
constexpr char kFuncVpList[] = "GetInfoFromVG";
constexpr char kFuncCdnVpList[] = "getInfoFromCdnVG";
constexpr char kFuncMetric[] = "reportDetailV2";
constexpr char kMetricClient[] = "pc_exe&office";
// The inner request's texts carry a 16-bit length.
constexpr char kInnerTooLong[] = "a text is over the inner request's 65535 bytes";

// The working directory in UTF-8; false, with the reason in `dir`, when it
// cannot be read (it was deleted, say).
bool currentDirectoryUtf8(std::string& dir) {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::current_path(error);
    if (error) {
        dir = error.message();
        return false;
    }
    const std::u8string text = path.u8string();
    dir.assign(text.begin(), text.end());
    return true;
}

// A host text field: up to its first zero byte, never past the field.
std::string fieldText(const char* field, size_t capacity) {
    const void* end = std::memchr(field, 0, capacity);
    return std::string(field, end ? static_cast<const char*>(end) - field : capacity);
}

std::string wideToLog(const wchar_t* text) {
    return text ? tools::network::WideToUtf8(text) : std::string();
}

// Copies text into the host's buffer, NUL-terminated and cut to fit.
void giveText(const std::string& text, char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return;
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

// The numbers each video-gateway request flow sends in the fields the
// platform defines.
struct VideoGatewayNumbers {
    int32_t iField1, iField2;
    int64_t lField3;
    int32_t iField4, iField5;
    int64_t lField7;
};

// The fields both proxy-list flows fill alike: the user, the flow's numbers,
// the framed inner request and its protocol name "zq".
void fillVideoGatewayReq(KOVA::VGReqFields& req, uint64_t uid, const VideoGatewayNumbers& n,
                         const std::string& frame) {
    req.lUid = static_cast<int64_t>(uid);
    req.iField1 = n.iField1;
    req.iField2 = n.iField2;
    req.lField3 = n.lField3;
    req.iField4 = n.iField4;
    req.iField5 = n.iField5;
    req.sMsg.assign(frame.begin(), frame.end());
    req.lField7 = n.lField7;
    req.sProtoName = "zq";
}

const char* errorText(const std::exception& e) {
    const char* what = e.what();
    return what ? what : "null";
}

// Why a text given as pointer and length is refused, or empty when it is
// taken: null with a length, or longer than a host text may be.
std::string textRefusal(const char* field, const char* text, uint32_t length) {
    if (length > kVelmoraMaxTextBytes)
        return std::string(field) + " length " + std::to_string(length) + " is over " +
               std::to_string(kVelmoraMaxTextBytes) + " bytes";
    if (text == nullptr && length != 0)
        return std::string(field) + " is null with length " + std::to_string(length);
    return std::string();
}

std::string hostText(const char* text, uint32_t length) {
    return length == 0 ? std::string() : std::string(text, length);
}

std::string recordRefusal(const VpListRecord& r) {
    std::string why = textRefusal("streamName", r.streamName, r.streamNameLen);
    if (why.empty()) why = textRefusal("presenterText1", r.presenterText1, r.presenterText1Len);
    if (why.empty()) why = textRefusal("presenterText2", r.presenterText2, r.presenterText2Len);
    return why;
}

// The record as the std::string slot takes it: the same values, field by field.
VpListParams paramsOf(const VpListRecord& r) {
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
    p.presenterText1 = hostText(r.presenterText1, r.presenterText1Len);
    p.presenterText2 = hostText(r.presenterText2, r.presenterText2Len);
    return p;
}

}  // namespace

// The machine id is not derived here: reading the machine's hardware takes
// milliseconds (and on Windows queries of NetBIOS, IP Helper, the disks and
// the firmware), which the host's thread does not wait for. The worker has
// it derived once init has started it (see startRequests).
CVelmoraImpl::CVelmoraImpl() : userAgent(buildUserAgent()) {}

CVelmoraImpl::~CVelmoraImpl() {
    common::log_binding bind(&logChannel);
    // The worker goes first: it may be inside a sink call on this object.
    common::guarded("CVelmoraImpl::release", [&] {
        httpTask.Stop();
        httpTask.Join();
    });
    // A derivation that no launch waited for ends within its few
    // milliseconds.
    common::guarded("CVelmoraImpl::release", [&] {
        if (machineIdThread.joinable()) machineIdThread.join();
    });
    // This client's log, and no other's: its lines so far are written (and
    // handed to its sink) before release returns.
    common::guarded("CVelmoraImpl::release", [&] {
        if (auto log = logChannel.get()) log->shutdown();
    });
    logChannel.set(nullptr);
}

void CVelmoraImpl::init(const char* logDir) {
    common::log_binding bind(&logChannel);
    // The settings are read once, here; those that cannot be read keep their
    // defaults.
    ClientSettings settings;
    common::guarded("CVelmoraImpl::init", [&] { settings = readClientSettings(); });
    common::guarded("CVelmoraImpl::init",
                    [&] { settings.logDir = logDir != nullptr ? logDir : ""; });
    std::string why;
    start(settings, &why);
}

int32_t CVelmoraImpl::initWithOptions(const VelmoraOptions* options, char* message,
                                      uint32_t messageSize) {
    common::log_binding bind(&logChannel);
    int32_t status = kVelmoraFailed;
    std::string text;
    try {
        VelmoraOptions record;
        if (!copyOptions(options, &record, &text)) {
            // A record that cannot be read names no log of its own.
            common::guarded("CVelmoraImpl::initWithOptions", [&] { logRefusal(nullptr, text); });
            status = kVelmoraRefused;
        } else {
            std::vector<std::string> refusals;
            const ClientSettings settings = readClientSettings(record, &refusals);
            if (!refusals.empty()) {
                text = joined(refusals);
                common::guarded("CVelmoraImpl::initWithOptions",
                                [&] { logRefusal(&settings, text); });
                status = kVelmoraRefused;
            } else if (start(settings, &text)) {
                status = kVelmoraOk;
            } else {
                text = "the client could not start: " + text;
            }
        }
    } catch (const std::exception& e) {
        text = std::string("the client could not start: ") + errorText(e);
        common::log_caught("CVelmoraImpl::initWithOptions", errorText(e));
    } catch (...) {
        text = "the client could not start";
        common::log_caught("CVelmoraImpl::initWithOptions", nullptr);
    }
    giveText(text, message, messageSize);
    return status;
}

bool CVelmoraImpl::start(const ClientSettings& settings, std::string* why) {
    // Two steps, each carried on without the other: a client whose log cannot
    // be made still sends its requests.
    common::guarded("CVelmoraImpl::init", [&] { startLog(settings); });
    try {
        startRequests(settings);
        started = true;
        return true;
    } catch (const std::exception& e) {
        *why = errorText(e);
    } catch (...) {
        *why = "unknown exception";
    }
    common::log_caught("CVelmoraImpl::init", why->c_str());
    return false;
}

namespace {

// The log file of the settings (empty: none), and the logger that writes it
// and hands lines to the host's sink (null: the client logs nothing).
std::shared_ptr<common::logger> makeLogger(const ClientSettings& settings, std::string* shownPath) {
    common::logger::config config;
    if (settings.logToFile) {
        // The folder as the host gave it, for standard output; the file is
        // opened by its UTF-8 name.
        const bool own = settings.logDir.empty();
        const std::string dir = own ? userLogDir() : settings.logDir;
        *shownPath = logFilePath(dir);
        config.path = logFilePath(own ? dir : hostTextToUtf8(dir));
    }
    if (settings.logSink != nullptr) {
        config.sink = [sink = settings.logSink, context = settings.logSinkContext](
                          int32_t level, const std::string& text) {
            sink(context, level, text.c_str(), static_cast<uint32_t>(text.size()));
        };
    }
    if (config.path.empty() && !config.sink) return nullptr;
    config.min_level = settings.logLevel;
    config.max_bytes = settings.logMaxBytes;
    return std::make_shared<common::logger>(std::move(config));
}

}  // namespace

void CVelmoraImpl::startLog(const ClientSettings& settings) {
    std::string shownPath;
    std::shared_ptr<common::logger> log = makeLogger(settings, &shownPath);
    // Standard output is the host's: the path goes there as the host wrote it.
    if (settings.logToStdout && !shownPath.empty())
        std::cout << "\nlog file " << shownPath << "\n" << std::flush;
    logChannel.set(std::move(log));

    // The log file is on the path as the host gave it, so an unreadable
    // working directory costs only its name in the start-up line.
    std::string dir;
    const bool dirRead = currentDirectoryUtf8(dir);
    common::log_line(common::kLogAction)
        << "CVelmoraImpl::init " << osDescription() << " version=" VELMORA_VERSION
        << " dir=" << common::escaped(dirRead ? dir : "");
    if (!dirRead)
        common::log_line(common::kLogError)
            << "CVelmoraImpl::init the current directory cannot be read: " << dir;
    for (const std::string& refusal : settings.refused)
        common::log_line(common::kLogError) << "CVelmoraImpl::init " << refusal;
    const std::string note = tools::network::HttpLibraryNote();
    if (!note.empty()) common::log_line(common::kLogError) << "CVelmoraImpl::init " << note;
}

void CVelmoraImpl::logRefusal(const ClientSettings* settings, const std::string& text) {
    if (started) {
        common::log_line(common::kLogError)
            << "CVelmoraImpl::init refused, the client goes on as it was: " << text;
        return;
    }
    if (settings == nullptr) return;
    // Not started: the log the record names, for this line alone.
    std::string shownPath;
    common::log_channel once;
    once.set(makeLogger(*settings, &shownPath));
    {
        common::log_binding bindOnce(&once);
        common::log_line(common::kLogError)
            << "CVelmoraImpl::init refused, the client is not started: " << text;
    }
    if (auto log = once.get()) log->shutdown();
}

void CVelmoraImpl::startRequests(const ClientSettings& settings) {
    servantTables.fill(settings.gatewayUrl);
    tools::network::TransportSettings transport;
    transport.timeoutMs = settings.timeoutMs;
    transport.requestTimeoutMs = settings.requestTimeoutMs;
    transport.replyLimitBytes = settings.replyLimitBytes;
    transport.caFile = settings.caFile;
    transport.keepAlive = settings.keepAlive;
    transport.proxy = settings.proxy;
    httpTask.Configure(transport);
    // First on the worker, before any request: the machine id, which the
    // launch carries, derived on a thread of its own while the worker, with
    // a kept connection, opens that connection ahead of the first request.
    httpTask.Prepare([this] { deriveMachineId(); },
                     settings.keepAlive ? settings.gatewayUrl : std::string());
    httpTask.Start(this);
}

void CVelmoraImpl::deriveMachineId() {
    if (!machineId.empty() || machineIdThread.joinable()) return;
    machineIdDerived.store(false);
    try {
        machineIdThread = std::thread([this] {
            try {
                derivedMachineId = identity::getMachineId();
            } catch (...) {
                // No memory: the launch derives it again, and fails if it
                // cannot either.
            }
            machineIdDerived.store(true);
            // A launch that waits for it may go now.
            httpTask.BodyReady();
        });
    } catch (const std::system_error&) {
        // No thread: the launch derives it on the worker.
        machineIdDerived.store(true);
    }
}

const std::string& CVelmoraImpl::workerMachineId() {
    if (machineIdThread.joinable()) {
        machineIdThread.join();
        machineId = std::move(derivedMachineId);
    }
    // Computed again while empty (no hardware and no random GUID), as the
    // process-wide value is.
    if (machineId.empty()) machineId = identity::getMachineId();
    return machineId;
}

void CVelmoraImpl::release() {
    delete this;
}

void CVelmoraImpl::setCallback(IVelmoraCallback* cb) {
    common::log_binding bind(&logChannel);
    common::guarded("CVelmoraImpl::setCallback", [&] { callback.set(cb); });
}

std::string CVelmoraImpl::currentLaunchGuid() const {
    std::lock_guard<std::mutex> lock(launchGuidMutex);
    return launchGuid;
}

void CVelmoraImpl::setLaunchGuid(std::string guid) {
    std::lock_guard<std::mutex> lock(launchGuidMutex);
    launchGuid = std::move(guid);
}

// --- sending ---

template <class Body>
uint32_t CVelmoraImpl::guardedRequest(const char* operation, int32_t servantId,
                                      Body&& body) noexcept {
    common::log_binding bind(&logChannel);
    uint32_t id = 0;
    // Queueing is the last step of every request operation and queues
    // nothing when it throws, so a request that threw was never queued.
    if (!common::guarded(operation, [&] { body(id); })) id = failUnmadeRequest(servantId, id);
    return id;
}

uint32_t CVelmoraImpl::failUnmadeRequest(int32_t servantId, uint32_t id) noexcept {
    std::string url;
    const bool resolved = common::guarded("CVelmoraImpl::_sendUrlRequest", [&] {
        ServantInfo servant;
        if (!servantTables.resolve(servantId, &servant, &url)) url.clear();
    });
    // Before init nothing is queued, a failure neither (the task is not
    // started then). Without memory for the URL the failure goes without it.
    if (!resolved) url.clear();
    // It completes, so it has an id: the one it took, or one now.
    if (id == 0 && !url.empty()) id = nextRequestId();
    httpTask.PostUnmade(std::move(url));
    return id;
}

uint32_t CVelmoraImpl::nextRequestId() {
    // Ids run 1 .. 4294967294, then 1 again: 0 is never an id, so that the
    // host can tell a request from none. Increment and wrap are one atomic
    // step, so host threads sending at once never share an id.
    uint32_t current = requestSeq.load();
    uint32_t id;
    do {
        id = current >= 4294967294u ? 1u : current + 1u;
    } while (!requestSeq.compare_exchange_weak(current, id));
    return id;
}

bool CVelmoraImpl::beginRequest(int32_t servantId, const std::string& funcName,
                                ServantInfo& servant, std::string& url) {
    if (!servantTables.resolve(servantId, &servant, &url)) return false;
    common::log_line(common::kLogInfo)
        << "_sendUrlRequest url= " << common::url_for_log(url) << ", itServantName:" << servant.name
        << ", functionName:" << funcName;
    return !url.empty();
}

template <class Req>
uint32_t CVelmoraImpl::_sendUrlRequest(const Req& req, int32_t servantId,
                                       const std::string& funcName, uint32_t& id) {
    ServantInfo servant;
    std::string url;
    if (!beginRequest(servantId, funcName, servant, url)) return 0;
    id = nextRequestId();
    std::string encoded;
    taf::WupPacket::encodeRequest(servant.name, funcName, static_cast<int32_t>(id), req, encoded);
    auto request = makeRequest(url, funcName);
    request->SetBody(std::move(encoded));
    httpTask.Post(std::move(request));
    return id;
}

void CVelmoraImpl::refuse(const char* operation, int32_t servantId, const std::string& why,
                          uint32_t& id) {
    ServantInfo servant;
    std::string url;
    if (!servantTables.resolve(servantId, &servant, &url) || url.empty()) return;
    common::log_line(common::kLogError)
        << "CVelmoraImpl::" << operation << " refused, nothing sent: " << why;
    // It completes, failed, in its turn: it has an id like any other.
    id = nextRequestId();
    httpTask.PostRefused(url, why);
}

void CVelmoraImpl::addHeader(tools::network::HttpRequest& request, const std::string& key,
                             const std::string& value) {
    // Every value goes out only as one whole header line: the guid is the
    // gateway's text, and a line break in it would let the gateway add
    // headers to this request or end its head early.
    if (request.AddHeader(key, value)) return;
    common::log_line(common::kLogError) << "CVelmoraImpl::_sendUrlRequest header " << key
                                        << " left out: " << tools::network::HeaderFault(key, value);
}

std::shared_ptr<tools::network::HttpRequest> CVelmoraImpl::makeRequest(
    const std::string& url, const std::string& funcName) {
    auto request = std::make_shared<tools::network::HttpRequest>(url, std::string());
    addHeader(*request, "Content-Type", "application/multipart-formdata");
    if (!userAgent.empty()) addHeader(*request, "Kv-Ua", userAgent);
    // The guid is read when the worker sends the request, not now: the
    // worker runs the requests in order, so a launch queued before this one
    // has had its reply, and its guid, by then.
    request->SetLateHeaders([this](tools::network::HttpRequest& r) {
        const std::string guid = currentLaunchGuid();
        if (!guid.empty()) addHeader(r, "Kv-Guid", guid);
    });
    request->SetType("tovaline_taf" + funcName);
    return request;
}

void CVelmoraImpl::doLaunch() {
    guardedRequest("CVelmoraImpl::doLaunch", kServantBootstrap,
                   [&](uint32_t& id) { sendLaunch(id); });
}

uint32_t CVelmoraImpl::doLaunchId() {
    return guardedRequest("CVelmoraImpl::doLaunch", kServantBootstrap,
                          [&](uint32_t& id) { sendLaunch(id); });
}

void CVelmoraImpl::sendLaunch(uint32_t& id) {
    ServantInfo servant;
    std::string url;
    if (!beginRequest(kServantBootstrap, kFuncLaunch, servant, url)) return;
    id = nextRequestId();
    // Everything but the body is settled now, the request id included; the
    // body, which carries the machine id, is encoded by the worker in the
    // launch's turn.
    auto request = makeRequest(url, kFuncLaunch);
    request->SetBodyMaker(
        [this, servantName = std::move(servant.name), id] {
            KOVA::LiveLaunchReq req;
            req.tClient.iField0 = 1;
            req.tClient.tApp.sMachineId = workerMachineId();
            std::string encoded;
            taf::WupPacket::encodeRequest(servantName, kFuncLaunch, static_cast<int32_t>(id), req,
                                          encoded);
            return encoded;
        },
        [this] { return machineIdDerived.load(); });
    httpTask.Post(std::move(request));
}

void CVelmoraImpl::requestKovaVpList(VpListParams params) {
    guardedRequest("CVelmoraImpl::requestKovaVpList", kServantMediaGateway,
                   [&](uint32_t& id) { sendVpList(params, id); });
}

void CVelmoraImpl::requestKovaVpListRecord(const VpListRecord* record) {
    guardedRequest("CVelmoraImpl::requestKovaVpListRecord", kServantMediaGateway,
                   [&](uint32_t& id) { sendVpListRecord(record, id); });
}

uint32_t CVelmoraImpl::requestKovaVpListRecordId(const VpListRecord* record) {
    return guardedRequest("CVelmoraImpl::requestKovaVpListRecord", kServantMediaGateway,
                          [&](uint32_t& id) { sendVpListRecord(record, id); });
}

void CVelmoraImpl::sendVpListRecord(const VpListRecord* record, uint32_t& id) {
    const std::string why = record == nullptr ? "the record is null" : recordRefusal(*record);
    if (!why.empty()) {
        refuse("requestKovaVpListRecord", kServantMediaGateway, why, id);
        return;
    }
    sendVpList(paramsOf(*record), id);
}

void CVelmoraImpl::sendVpList(const VpListParams& params, uint32_t& id) {
    std::vector<std::string> streamNames;
    if (params.streamName != nullptr && params.streamNameLen != 0)
        streamNames.emplace_back(params.streamName, params.streamNameLen);
    const std::string nameText = streamNames.empty() ? std::string() : streamNames.front();

    common::log_line(common::kLogInfo)
        << "CVelmoraImpl::requestKovaVpList is265:" << (params.is265 ? "1" : "0")
        << ", isAnchor:" << (params.isAnchor ? "1" : "0") << ", appId:" << params.appId
        << ", codeRate:" << params.codeRate << ", myUid:" << params.myUid << ", sid:" << params.sid
        << ", imsi:" << params.imsi << ", useCase:" << params.useCase
        << ", streamNames:" << common::escaped(nameText);

    std::string frame;
    const bool whole = params.isAnchor
                           ? tafNetMod::BuildPresenterProxyListReq(params, frame)
                           : tafNetMod::BuildAudienceProxyListReq(params, streamNames, frame);
    if (!whole) {
        // A text too long for the inner message would go out blanked.
        refuse("requestKovaVpList", kServantMediaGateway, kInnerTooLong, id);
        return;
    }

    KOVA::GetInfoFromVGReq req;
    fillVideoGatewayReq(req, params.myUid, {1001, 0, 1003, 1004, 1005, 1006}, frame);
    req.lField9 = static_cast<int64_t>(params.sid);
    req.vStreamName = streamNames;
    _sendUrlRequest(req, kServantMediaGateway, kFuncVpList, id);
}

void CVelmoraImpl::reqAudienceP2PVPList(const std::string& streamName, uint32_t rate,
                                        uint64_t uid) {
    guardedRequest("CVelmoraImpl::reqAudienceP2PVPList", kServantMediaGateway,
                   [&](uint32_t& id) { sendP2PVpList(streamName, rate, uid, id); });
}

void CVelmoraImpl::reqAudienceP2PVPListText(const char* streamName, uint32_t streamNameLen,
                                            uint32_t rate, uint64_t uid) {
    guardedRequest(
        "CVelmoraImpl::reqAudienceP2PVPListText", kServantMediaGateway,
        [&](uint32_t& id) { sendP2PVpListText(streamName, streamNameLen, rate, uid, id); });
}

uint32_t CVelmoraImpl::reqAudienceP2PVPListTextId(const char* streamName, uint32_t streamNameLen,
                                                  uint32_t rate, uint64_t uid) {
    return guardedRequest(
        "CVelmoraImpl::reqAudienceP2PVPListText", kServantMediaGateway,
        [&](uint32_t& id) { sendP2PVpListText(streamName, streamNameLen, rate, uid, id); });
}

void CVelmoraImpl::sendP2PVpListText(const char* streamName, uint32_t streamNameLen, uint32_t rate,
                                     uint64_t uid, uint32_t& id) {
    const std::string why = textRefusal("streamName", streamName, streamNameLen);
    if (!why.empty()) {
        refuse("reqAudienceP2PVPListText", kServantMediaGateway, why, id);
        return;
    }
    sendP2PVpList(hostText(streamName, streamNameLen), rate, uid, id);
}

void CVelmoraImpl::sendP2PVpList(const std::string& streamName, uint32_t rate, uint64_t uid,
                                 uint32_t& id) {
    common::log_line(common::kLogInfo)
        << "CVelmoraImpl::reqAudienceP2PVPList [p2p]: streamName: " << common::escaped(streamName)
        << " rate: " << rate << " uid:" << uid;
    std::string frame;
    if (!tafNetMod::BuildCdnProxyListReq(streamName, rate, uid, frame)) {
        refuse("reqAudienceP2PVPList", kServantMediaGateway, kInnerTooLong, id);
        return;
    }

    KOVA::GetInfoFromVGReq filled;
    fillVideoGatewayReq(filled, uid, {0, 0, 203, 204, 205, 206}, frame);

    // The P2P request has the same fields as the video request; the value
    // travels through JCE so that every field carries over by tag.
    KOVA::GetInfoFromCdnVGReq req;
    try {
        taf::JceWriter writer;
        filled.writeTo(writer);
        taf::JceReader reader(writer.data(), writer.size());
        req.readFrom(reader);
    } catch (const std::runtime_error& e) {
        common::log_line(common::kLogError) << " unpack error! " << common::escaped(errorText(e));
    }
    _sendUrlRequest(req, kServantMediaGateway, kFuncCdnVpList, id);
}

void CVelmoraImpl::reportDetailV2(uint64_t uid, const char* metricName,
                                  const MetricDimensionItem* dims, uint32_t dimCount,
                                  const MetricFieldItem* fields, uint32_t fieldCount) {
    guardedRequest("CVelmoraImpl::reportDetailV2", kServantTelemetry, [&](uint32_t& id) {
        sendMetric(uid, metricName, dims, dimCount, fields, fieldCount, id);
    });
}

uint32_t CVelmoraImpl::reportDetailV2Id(uint64_t uid, const char* metricName,
                                        const MetricDimensionItem* dims, uint32_t dimCount,
                                        const MetricFieldItem* fields, uint32_t fieldCount) {
    return guardedRequest("CVelmoraImpl::reportDetailV2", kServantTelemetry, [&](uint32_t& id) {
        sendMetric(uid, metricName, dims, dimCount, fields, fieldCount, id);
    });
}

void CVelmoraImpl::sendMetric(uint64_t uid, const char* metricName, const MetricDimensionItem* dims,
                              uint32_t dimCount, const MetricFieldItem* fields, uint32_t fieldCount,
                              uint32_t& id) {
    KOVA::MetricDetailSet set;
    set.tUser.lUid = static_cast<int64_t>(uid);
    set.tUser.sUserAgent = kMetricClient;

    KOVA::MetricDetail detail;
    detail.sMetricName = metricName != nullptr ? metricName : "";
    detail.lTime = static_cast<int64_t>(common::tick_count());
    if (fields != nullptr) {
        for (uint32_t i = 0; i < fieldCount; ++i) {
            KOVA::MetricField f;
            f.sName = fieldText(fields[i].name, sizeof fields[i].name);
            f.dValue = fields[i].value;
            detail.vField.push_back(std::move(f));
        }
    }
    if (dims != nullptr) {
        for (uint32_t i = 0; i < dimCount; ++i) {
            KOVA::MetricDimension d;
            d.sName = fieldText(dims[i].name, sizeof dims[i].name);
            d.sValue = fieldText(dims[i].value, sizeof dims[i].value);
            detail.vDimension.push_back(std::move(d));
        }
    }
    set.vDetail.push_back(std::move(detail));
    _sendUrlRequest(set, kServantTelemetry, kFuncMetric, id);
}

// --- the library ---

const char* CVelmoraImpl::libraryVersion() {
    return VELMORA_VERSION;
}

uint32_t CVelmoraImpl::libraryVersionNumber() {
    return VELMORA_VERSION_NUMBER;
}

// --- receiving (worker thread) ---

bool CVelmoraImpl::OnHttpReqReceiveHeader(uint32_t contentLength, uint32_t statusCode,
                                          const wchar_t* headerText, uint32_t) {
    replyBody.clear();
    common::guarded("CVelmoraImpl::OnHttpReqReceiveHeader", [&] {
        common::log_line(common::kLogInfo)
            << "CVelmoraImpl::OnHttpReqReceiveHeaderTotalLength:"
            << static_cast<int32_t>(contentLength)
            << ", nStatus:" << static_cast<int32_t>(statusCode)
            << ", encoding:" << common::escaped(wideToLog(headerText));
    });
    // Nothing is set aside for the announced length: anyone on the path of a
    // plain http URL can announce 64 MiB and send nothing.
    return true;
}

bool CVelmoraImpl::OnHttpReqReceive(const uint8_t* data, uint32_t size, uint32_t) {
    common::guarded("CVelmoraImpl::OnHttpReqReceive", [&] {
        common::log_line(common::kLogInfo)
            << "CVelmoraImpl::OnHttpReqReceive buf len:" << static_cast<int32_t>(size);
    });
    // The chunks of one reply are gathered and decoded once the reply is
    // complete: a reply longer than one read is not a reply per chunk. The
    // transport's reply limit bounds them.
    const bool stored = common::guarded("CVelmoraImpl::OnHttpReqReceive", [&] {
        replyBody.insert(replyBody.end(), data, data + size);
    });
    if (stored) return true;
    // No memory for the reply (a large one in a fragmented address space):
    // the request fails rather than complete with a reply the host never gets.
    const size_t gathered = replyBody.size();
    replyBody.clear();
    replyBody.shrink_to_fit();
    common::guarded("CVelmoraImpl::OnHttpReqReceive", [&] {
        common::log_line(common::kLogError)
            << "CVelmoraImpl::OnHttpReqReceive no memory for the reply after " << gathered
            << " bytes, the request fails";
    });
    return false;
}

void CVelmoraImpl::OnHttpReqCompleted(bool success, const wchar_t* url, uint32_t) {
    std::vector<char> reply;
    reply.swap(replyBody);
    if (success && !reply.empty()) {
        // Nothing a gateway sends may end the worker thread.
        common::guarded("handleResponse", [&] { handleResponse(reply); });
    }
    common::guarded("CVelmoraImpl::OnHttpReqCompleted", [&] {
        common::log_line(common::kLogInfo)
            << "CVelmoraImpl::OnHttpReqCompletedsuccessd:" << (success ? "1" : "0")
            << ", url:" << common::url_for_log(wideToLog(url));
    });
    common::guarded("CVelmoraImpl::OnHttpReqCompleted", [&] {
        callback.call([&](IVelmoraCallback* cb) { cb->onRequestCompleted(success); });
    });
}

void CVelmoraImpl::handleResponse(const std::vector<char>& reply) {
    std::string funcName;
    try {
        taf::WupPacket packet;
        packet.decodePacket(reply.data(), reply.size());
        funcName = packet.FuncName;
    } catch (const std::runtime_error& e) {
        common::log_line(common::kLogError)
            << "decodePacket error! " << common::escaped(errorText(e));
        return;
    }
    dispatchResponse(funcName, reply);
}

void CVelmoraImpl::dispatchResponse(const std::string& funcName, const std::vector<char>& reply) {
    if (funcName == kFuncLaunch) {
        onDoLaunchRsp(reply);
    } else if (funcName == kFuncVpList) {
        onGetKovaVpListRes(reply);
    }
}

void CVelmoraImpl::onDoLaunchRsp(const std::vector<char>& reply) {
    KOVA::LiveLaunchRsp rsp;
    if (decodeReplyLogged(reply, rsp) == -1) return;

    {
        // The reply is rendered straight into its log line.
        common::logger_stream line = common::log_line(common::kLogInfo);
        line << "CVelmoraImpl::onDoLaunchRsp"
             << " guid "
             << ", LiveLaunchRsp: ";
        // The gateway's texts in it escaped, the rendering's own layout kept.
        rsp.display(line, 0, common::escape_log_text);
    }
    setLaunchGuid(rsp.sGuid);

    callback.call([&](IVelmoraCallback* cb) {
        // Fresh copies for the one call; the host keeps what it copies.
        std::unique_ptr<char[]> guid(new char[rsp.sGuid.size() + 1]);
        std::unique_ptr<char[]> ip(new char[rsp.sClientIp.size() + 1]);
        std::memcpy(guid.get(), rsp.sGuid.data(), rsp.sGuid.size());
        std::memcpy(ip.get(), rsp.sClientIp.data(), rsp.sClientIp.size());
        cb->onLaunchResult(guid.get(), static_cast<uint32_t>(rsp.sGuid.size()), rsp.iTime, ip.get(),
                           static_cast<uint32_t>(rsp.sClientIp.size()));
    });
}

void CVelmoraImpl::onGetKovaVpListRes(const std::vector<char>& reply) {
    KOVA::GetInfoFromVGRsp rsp;
    int32_t respId = 0;
    decodeReplyLogged(reply, rsp, &respId);
    common::log_line(common::kLogInfo)
        << "CVelmoraImpl::onGetKovaVpListRes respId:" << respId << ", uid:" << rsp.lUid
        << ", ServerId:" << rsp.ServerId << ", sProtoName:" << common::escaped(rsp.sProtoName)
        << ", msgLen:" << rsp.sMsg.size();

    // The inner reply is read and logged only for a host that listens.
    callback.call([&](IVelmoraCallback* cb) {
        const std::string_view inner(rsp.sMsg.data(), rsp.sMsg.size());
        bool isPresenter = false;
        uint16_t resultCode = 0;
        switch (tafNetMod::FrameUri(inner)) {
            case tafNetMod::kUriPresenterProxyListRsp: {
                tafNetMod::PPresenterGetProxyListRsp msg;
                tafNetMod::UnpackMessage(inner, msg, resultCode);
                tafNetMod::LogProxyListRsp(msg);
                isPresenter = true;
                break;
            }
            case tafNetMod::kUriAudienceProxyListRsp: {
                tafNetMod::PAudienceGetProxyListRsp msg;
                tafNetMod::UnpackMessage(inner, msg, resultCode);
                tafNetMod::LogProxyListRsp(msg);
                break;
            }
            default:
                break;
        }

        std::unique_ptr<char[]> body(new char[reply.size() + 1]);
        std::memcpy(body.get(), reply.data(), reply.size());
        cb->onProxyListResult(respId, isPresenter, body.get(), static_cast<uint32_t>(reply.size()));
    });
}
