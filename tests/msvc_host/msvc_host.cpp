// A host built for the Visual C++ ABI with no C++ library and no C runtime:
// clang --target=i686-pc-windows-msvc (or x86_64) -ffreestanding -nostdinc++,
// linked by lld-link against kernel32 alone. It sees velmora.h with
// VELMORA_NO_STD_STRING, loads velmora.dll from its own folder, and makes the
// requests of requests.h through the text-typed slots that return request
// ids, with two refused ones among them; then a launch and a metric report.
// It starts the client with an options record (a refused one first) and
// takes the log through a sink. Every callback and every sink call crosses
// from the MinGW-built DLL into code of this ABI.
//
// Run in a folder holding velmora.dll, with VELMORA_GATEWAY_URL set; it logs
// into that folder. Prints one line per check; exit code 0 when all hold.
#include "velmora/velmora.h"
// The header above must come first: requests.h uses its types.
#include "requests.h"
#include "win32_calls.h"

// What the compiler may call or look for on its own, here without a runtime.
extern "C" {
int _fltused = 0;
int __cdecl _purecall() {
    ExitProcess(3);
}
void* __cdecl memset(void* dest, int value, decltype(sizeof 0) size) {
    volatile unsigned char* d = static_cast<unsigned char*>(dest);
    while (size--) *d++ = static_cast<unsigned char>(value);
    return dest;
}
void* __cdecl memcpy(void* dest, const void* src, decltype(sizeof 0) size) {
    volatile unsigned char* d = static_cast<unsigned char*>(dest);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    while (size--) *d++ = *s++;
    return dest;
}
}

namespace {

void print(const char* text) {
    unsigned long length = 0;
    while (text[length] != 0) ++length;
    unsigned long written = 0;
    WriteFile(GetStdHandle(kStdOutputHandle), text, length, &written, nullptr);
}

void printNumber(uint32_t value) {
    char digits[11];
    int at = 10;
    digits[at] = 0;
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    print(digits + at);
}

bool sameBytes(const char* a, const char* b, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

uint32_t textLength(const char* text) {
    uint32_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

bool startsWith(const char* text, const char* prefix) {
    const uint32_t n = textLength(prefix);
    return textLength(text) >= n && sameBytes(text, prefix, n);
}

bool contains(const char* text, uint32_t length, const char* part) {
    const uint32_t n = textLength(part);
    for (uint32_t at = 0; at + n <= length; ++at)
        if (sameBytes(text + at, part, n)) return true;
    return false;
}

// "MAJOR.MINOR.PATCH" as (MAJOR << 16) | (MINOR << 8) | PATCH; 0 when it is
// not that.
uint32_t versionNumber(const char* text) {
    uint32_t number = 0, part = 0, dots = 0;
    for (const char* p = text;; ++p) {
        if (*p >= '0' && *p <= '9') {
            part = part * 10 + static_cast<uint32_t>(*p - '0');
        } else if (*p == '.' || *p == 0) {
            number = (number << 8) | part;
            part = 0;
            if (*p == 0) break;
            ++dots;
        } else {
            return 0;
        }
    }
    return dots == 2 ? number : 0;
}

int failures = 0;

void check(bool ok, const char* what) {
    print(ok ? "ok: " : "FAILED: ");
    print(what);
    print("\n");
    if (!ok) ++failures;
}

unsigned long mainThread = 0;
Handle changed = nullptr;
const char* libraryVersionText = "";

// The log sink: written on the client's log writer thread, read by the main
// thread once release() has returned (which has joined that thread).
struct SinkState {
    uint32_t lines = 0;
    uint32_t byLevel[5] = {};
    uint32_t otherLevels = 0;
    unsigned long thread = 0;
    bool oneThread = true;
    bool terminated = true;
    bool startLine = false;  // the start-up line, naming the library's version
} sinkState;

void VELMORA_CALLBACK takeLine(void* context, int32_t level, const char* text, uint32_t textLen) {
    SinkState& s = *static_cast<SinkState*>(context);
    const unsigned long thread = GetCurrentThreadId();
    if (s.lines++ == 0) s.thread = thread;
    if (thread != s.thread) s.oneThread = false;
    if (level >= 0 && level <= 4)
        ++s.byLevel[level];
    else
        ++s.otherLevels;
    if (text[textLen] != 0) s.terminated = false;
    if (level == kVelmoraLogAction && contains(text, textLen, "CVelmoraImpl::init ") &&
        contains(text, textLen, " version=") && contains(text, textLen, libraryVersionText))
        s.startLine = true;
}

const uint32_t kMaxCalls = 64;

// Written on the client's worker thread, one callback at a time; read by the
// main thread after the event that each completion sets.
class Callback : public IVelmoraCallback {
  public:
    void onLaunchResult(const char* guid, uint32_t guidLen, int32_t time, const char* clientIp,
                        uint32_t clientIpLen) override {
        (void)guid;
        ++launches;
        launchGuidLen = guidLen;
        launchTime = time;
        launchFromLocalhost = clientIpLen == 9 && sameBytes(clientIp, "127.0.0.1", 9);
        noteThread();
    }
    void onProxyListResult(int32_t respId, bool isPresenter, const char* body,
                           uint32_t bodyLen) override {
        if (proxyLists < kMaxCalls) {
            respIds[proxyLists] = respId;
            presenter[proxyLists] = isPresenter;
            // The body is the whole reply packet, led by its big-endian length.
            const unsigned char* b = reinterpret_cast<const unsigned char*>(body);
            framed[proxyLists] = bodyLen > 4 && ((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                                                 (uint32_t{b[2]} << 8) | b[3]) == bodyLen;
        }
        ++proxyLists;
        noteThread();
    }
    void onRequestCompleted(bool success) override {
        const uint32_t n = completions;
        if (n < kMaxCalls) completed[n] = success;
        noteThread();
        __atomic_store_n(&completions, n + 1, __ATOMIC_RELEASE);
        SetEvent(changed);
    }

    void noteThread() {
        workerThread = GetCurrentThreadId();
        if (workerThread == mainThread) onMainThread = true;
    }

    uint32_t completions = 0;  // stored last, with release order
    bool completed[kMaxCalls] = {};
    uint32_t proxyLists = 0;
    int32_t respIds[kMaxCalls] = {};
    bool presenter[kMaxCalls] = {};
    bool framed[kMaxCalls] = {};
    uint32_t launches = 0;
    uint32_t launchGuidLen = 0;
    int32_t launchTime = 0;
    bool launchFromLocalhost = false;
    bool onMainThread = false;
    unsigned long workerThread = 0;
};

Callback callback;

bool waitForCompletions(uint32_t count) {
    while (__atomic_load_n(&callback.completions, __ATOMIC_ACQUIRE) < count)
        if (WaitForSingleObject(changed, 60000) != kWaitObject0) return false;
    return true;
}

}  // namespace

extern "C" void __cdecl hostMain() {
    mainThread = GetCurrentThreadId();
    changed = CreateEventW(nullptr, 0, 0, nullptr);
    Handle dll = LoadLibraryW(L"velmora.dll");
    check(dll != nullptr, "velmora.dll loaded");
    if (dll == nullptr) ExitProcess(1);
    CreateInstance_Velmora_fn create =
        reinterpret_cast<CreateInstance_Velmora_fn>(GetProcAddress(dll, "CreateInstance_Velmora"));
    check(create != nullptr, "CreateInstance_Velmora found");
    if (create == nullptr) ExitProcess(1);

    IVelmora* client = create();
    client->setCallback(&callback);
    IVelmoraControl* control = velmoraControl(client);
    libraryVersionText = control->libraryVersion();
    check(versionNumber(libraryVersionText) != 0 &&
              versionNumber(libraryVersionText) == control->libraryVersionNumber(),
          "the library's version as text and as number");

    // A value out of range: refused with its text, and nothing starts.
    VelmoraOptions options;
    options.timeoutMs = 1;
    char message[256];
    check(control->initWithOptions(&options, message, sizeof message) == kVelmoraRefused &&
              startsWith(message, "timeoutMs=1 is not from 1000 to 300000") &&
              control->doLaunchId() == 0,
          "a time-out out of range is refused with its text, and the client does not start");
    // The gateway from the environment, the log through the sink as well.
    options.timeoutMs = kVelmoraNotSet;
    options.logDir = ".";
    options.logLevel = kVelmoraLogInfo;
    options.logSink = takeLine;
    options.logSinkContext = &sinkState;
    check(control->initWithOptions(&options, message, sizeof message) == kVelmoraOk &&
              message[0] == 0,
          "the client starts with the options");

    // Two refusals among the requests: each takes an id and completes as
    // failed in its turn.
    bool expected[kMaxCalls] = {};
    uint32_t ids[kMaxCalls] = {};
    uint32_t vpIds[kMaxCalls] = {};
    uint32_t made = 0;
    for (uint32_t i = 0; i < kVpRequestCount; ++i) {
        if (i == kRefuseBefore) {
            ids[made] = control->requestKovaVpListRecordId(nullptr);
            expected[made++] = false;
            ids[made] = control->reqAudienceP2PVPListTextId(nullptr, 5, 2000000, 1);
            expected[made++] = false;
        }
        vpIds[i] = ids[made] = control->requestKovaVpListRecordId(&kVpRequests[i]);
        expected[made++] = true;
    }
    for (uint32_t i = 0; i < kP2PRequestCount; ++i) {
        const P2PRequest& r = kP2PRequests[i];
        ids[made] = control->reqAudienceP2PVPListTextId(r.name, r.nameLen, r.rate, r.uid);
        expected[made++] = true;
    }
    bool counted = true;
    for (uint32_t i = 0; i < made; ++i) counted = counted && ids[i] == i + 1;
    check(counted, "each request returned its id, 1 to n in the order made, refused ones too");
    check(waitForCompletions(made), "every request completed");
    bool inTurn = callback.completions == made;
    for (uint32_t i = 0; i < made; ++i) inTurn = inTurn && callback.completed[i] == expected[i];
    check(inTurn, "the requests succeeded and the refused ones failed, each in its turn");
    bool lists = callback.proxyLists == kVpRequestCount;
    for (uint32_t i = 0; lists && i < kVpRequestCount; ++i) {
        lists = callback.respIds[i] == static_cast<int32_t>(vpIds[i]) &&
                callback.presenter[i] == kVpRequests[i].isAnchor && callback.framed[i];
    }
    check(lists,
          "one proxy-list reply per video request, with its request's id, role and "
          "whole packet");

    check(control->doLaunchId() == made + 1, "the launch's id");
    check(waitForCompletions(made + 1) && callback.completed[made], "launch completed");
    check(callback.launches == 1 && callback.launchGuidLen == 32 && callback.launchTime > 0 &&
              callback.launchFromLocalhost,
          "launch gave a guid, a time and this host's address");

    MetricDimensionItem dims[1] = {{"host", "msvc-abi"}};
    MetricFieldItem fields[1] = {{"requests", static_cast<double>(made)}};
    client->reportDetailV2(7, "abi.check", dims, 1, fields, 1);
    check(waitForCompletions(made + 2) && callback.completed[made + 1], "metric report completed");
    check(!callback.onMainThread, "every callback came on the client's worker thread");
    client->release();
    check(sinkState.lines > 0 && sinkState.terminated && sinkState.oneThread &&
              sinkState.thread != mainThread && sinkState.thread != callback.workerThread,
          "the sink got every line, NUL-terminated, on one thread of the library's own");
    check(sinkState.byLevel[0] == 0 && sinkState.otherLevels == 0 && sinkState.byLevel[1] > 0 &&
              sinkState.startLine,
          "the sink got the lines from the level asked, the start-up line with the version");

    print("requests made: ");
    printNumber(made + 2);
    print(", failed checks: ");
    printNumber(static_cast<uint32_t>(failures));
    print("\n");
    ExitProcess(failures == 0 ? 0 : 1);
}
