/// @file velmora/velmora.h
/// @brief Velmora: client library for the live-streaming platform's request gateway.
///
/// A host obtains one client with CreateInstance_Velmora(), hands it a callback
/// object, calls init() with a log directory and then asks for requests. Every
/// request is queued and executed by the client's own worker thread; results
/// reach the host through IVelmoraCallback on that worker thread.
///
/// Threads. The request calls (doLaunch, requestKovaVpList, reportDetailV2,
/// reqAudienceP2PVPList, the text-typed requestKovaVpListRecord and
/// reqAudienceP2PVPListText, and the twins of IVelmoraControl that return
/// request ids) and setCallback may be called from any thread, also at the
/// same time; they never wait for the network. init, initWithOptions and
/// release are not to run concurrently with any other call on the same
/// client. Every
/// callback comes on the client's worker thread, one at a time, never on a
/// thread of the host. CreateInstance_Velmora and init do not wait for the
/// machine's hardware or the network either: the client's own threads derive
/// the machine id and open the connection to the gateway.
///
/// Order. init comes before any request: a request made before it is dropped,
/// with no callback. Requests run one at a time in the order they were made,
/// and each one that runs ends in exactly one onRequestCompleted, in that same
/// order. At most 10,000 requests wait to run; one made beyond them is refused
/// and completes with onRequestCompleted(false) in its turn. So does a
/// proxy-list request whose arguments are refused (see IVelmoraText), and one
/// with a text longer than the 65535 bytes its inner request can carry.
///
/// onRequestCompleted(true) means the gateway answered HTTP 200 or 206 and the
/// whole body arrived; it does not mean the reply could be decoded (a reply
/// that cannot be decoded is only logged). false means the request failed:
/// no connection, a time-out, a TLS certificate that did not verify, any other
/// status (a redirect too: none is followed), a body cut short, or a refused
/// request.
///
/// release() stops the client: it does not wait for the network. The request
/// in flight is aborted and completes with onRequestCompleted(false); requests
/// not yet started are dropped without callbacks. A callback that is running
/// when release() is called finishes first, and callbacks may still arrive
/// until release() returns; none arrives afterwards. Never call release() from
/// inside a callback (it waits for the worker thread, which is the caller).
/// It also closes the connection the client keeps to the gateway.
///
/// Connections. A client keeps its connection to the gateway (and its TLS
/// session) from one request to the next; VELMORA_KEEP_ALIVE=0 gives every
/// request a fresh connection instead, closed when it ends. A kept connection
/// that the gateway or anything on the way closed while it was idle fails
/// nothing: the next request goes on a fresh one. So a request can reach the
/// gateway twice, in one case only: it went out on a kept connection, and
/// that connection closed before a byte of the answer came back (the gateway
/// closing it for being idle just as the request arrived, say); the request
/// is then sent once more, on a fresh connection. A gateway that cannot
/// tolerate a repeated request, or a host that must rule it out, sets
/// VELMORA_KEEP_ALIVE=0: then each request is sent at most once. With a kept
/// connection and no proxy, init also has the client open it (TCP, and TLS for
/// https) before the first request, by sending an OPTIONS request without body
/// to the gateway URL and dropping its answer, whatever it is; no callback and
/// no failure comes of it. A request made meanwhile does not wait for it
/// (unless that request has gone out over TLS already: its answer is then a
/// round trip away at most); it opens a connection of its own instead.
///
/// setCallback(cb) replaces the callback object (null silences all callbacks).
/// When it returns, the object it replaced is never called again: it waits
/// for a callback into that object that is running on the worker thread, so
/// do not hold a lock that your callbacks take while calling it. Called from
/// inside a callback, it returns at once.
///
/// Exceptions. No call lets one out, whatever compiler built the host: what
/// is thrown inside the library is caught there and logged.
/// CreateInstance_Velmora returns null when it cannot make a client; a request
/// that cannot be made (out of memory, a text too long to encode) completes
/// with onRequestCompleted(false) in its turn.
///
/// COM (Windows). A host that calls CoInitializeSecurity must do so before its
/// first init: right after it, the process's first client derives the machine
/// id, which starts WMI queries on a thread of their own, and COM fixes the
/// process's security defaults when that thread connects to WMI;
/// CoInitializeSecurity then fails with RPC_E_TOO_LATE. The library never
/// calls it itself.
///
/// Not under the Windows loader lock: do not create, init, use or release a
/// client from DllMain or from the constructor or destructor of a global
/// object in a DLL. A host that ends without release() loses only the log
/// lines not yet written; the library joins no thread at process exit.
///
/// Text. Every char text is UTF-8, logDir included, on Windows too (there a
/// logDir that is not valid UTF-8 is read in the ANSI code page, as Windows
/// hosts often pass paths); the log file is logDir followed by a separator and
/// "httpVelmora.log". Buffers handed to callbacks are not NUL-terminated and
/// live only for the call.
///
/// The log. Each client writes its own log: its lines go to its own file
/// (two clients given one folder share the file, each line whole), and one
/// client's release() ends only its own log. A file the library creates is
/// readable by its owner only on Linux (mode 0600); on Windows it takes the
/// rights its folder passes on to new files. Every value the log shows that
/// comes from the gateway, the host or the environment is escaped: CR, LF,
/// tab, other control bytes and bytes that are not UTF-8 appear as \\r, \\n,
/// \\t and \\xHH (and the Unicode line breaks U+0085, U+2028 and U+2029 as
/// \\uHHHH), so no value can end a line or start one. A URL is written
/// without its user information and its query, a proxy without its
/// password. IVelmoraControl sets the log's folder, level, size limit and
/// sink, and whether it is written to a file at all.
///
/// Environment, read by init (on Windows from the process environment, so a
/// value set with SetEnvironmentVariableW before init is seen). A value that
/// is not taken keeps the default and is reported in the log as an "err" line
/// at init. IVelmoraControl::initWithOptions takes every setting from a
/// record instead (VelmoraOptions), each setting in this order: the record,
/// then the environment, then the default; a value of the record that is out
/// of range is refused rather than replaced by its default.
/// - `VELMORA_GATEWAY_URL`: the gateway's base URL, http:// or https:// (default
///   built in). With https the requests go over TLS to the
///   URL's port (443 when it names none) and the server's
///   certificate must verify against the system's trust
///   store; there is never a fallback to clear text. Other
///   schemes fail every request (error 12006 in the log).
/// - `VELMORA_CA_FILE`: Linux: a PEM file of further CAs to trust for https.
///   Windows uses its certificate store only: add a private
///   CA to the "Trusted Root Certification Authorities" of
///   the machine or the user running the host. Windows
///   also checks revocation: a CA whose CRL or OCSP
///   endpoint the machine cannot reach fails every https
///   request (error 12057), on purpose. On Windows 7, TLS
///   1.2 depends on the system's settings (error 12157).
/// - `VELMORA_TIMEOUT_MS`: time-out of each connect, send and receive, in
///   milliseconds, 1000 to 300000 (default and otherwise
///   300000).
/// - `VELMORA_REQUEST_TIMEOUT_MS`: time for a whole request, however steadily
///   its answer trickles in, in milliseconds, 1000 to
///   3600000 and never below VELMORA_TIMEOUT_MS (default
///   and otherwise twice VELMORA_TIMEOUT_MS). A reply
///   body takes at most 64 MiB; a longer one fails the
///   request.
/// - `VELMORA_KEEP_ALIVE`: 1: keep the connection to the gateway between
///   requests (default and otherwise); 0: a fresh
///   connection for every request (see Connections).
/// - `VELMORA_LOG_MAX_BYTES`:
///   size limit of the log file in bytes (default and
///   otherwise 20971520; 0: no limit). Past it the file is
///   renamed to "httpVelmora.log.1", replacing an older
///   one, and a fresh "httpVelmora.log" is started.
/// - `VELMORA_PROXY`:
///   how requests reach the gateway. Absent, empty or
///   "direct" (default): directly, whatever the platform's
///   proxy settings say. "system": Windows takes the
///   user's Internet Options (a fixed proxy or automatic
///   configuration); Linux takes https_proxy, http_proxy
///   and no_proxy as libcurl reads them.
///   "http://[user:password@]host:port": that web proxy
///   for every request, loopback gateways included; https
///   gateways through a CONNECT tunnel, their certificate
///   checked end to end as without a proxy; the user and
///   password (percent-encoded where needed) for Basic
///   authentication. Anything else is refused with an err
///   line and requests go directly. The log names a proxy
///   as http://host:port, never with its password. A proxy
///   that cannot be reached, or that answers 407, fails
///   the request ("..., proxy http://host:port" in the
///   log); no dialog is ever shown.
///
/// The layout of everything in this header is part of the binary interface
/// between a host and the library: the order of the virtual functions, the
/// order and types of the record fields. Do not reorder. New virtual functions
/// are appended, each under a name of its own: Visual C++ groups the overloads
/// of one name together in the table, so an overload would not sit where
/// MinGW puts it.
///
/// Hosts built with another compiler or C++ library. Two slots take
/// std::string (requestKovaVpList through VpListParams, reqAudienceP2PVPList),
/// which only a host built with the library's own compiler and C++ library
/// (MinGW-w64 GCC and libstdc++ on Windows, libstdc++ on Linux) may call. Every
/// other slot and all of IVelmoraCallback take C types only, and the two
/// requests have text-typed twins that send the same bytes:
/// velmoraText(v)->requestKovaVpListRecord and ->reqAudienceP2PVPListText. A
/// host that defines VELMORA_NO_STD_STRING before including this header, for
/// every file of the program alike (on the compiler's command line), sees no
/// std::string at all: this header then includes no C++ library header, and
/// the two std::string slots become private placeholders that keep their place
/// in the table.
#ifndef VELMORA_VELMORA_H_
#define VELMORA_VELMORA_H_

#include <stdint.h>
#if !defined(VELMORA_NO_STD_STRING)
#include <string>
#endif

/// Marks CreateInstance_Velmora as the library's one export: dllexport while
/// velmora.dll is built, dllimport for a Windows host, default visibility on
/// Linux.
#if defined(_WIN32)
#if defined(VELMORA_BUILDING_DLL)
#define VELMORA_EXPORT __declspec(dllexport)
#else
#define VELMORA_EXPORT __declspec(dllimport)
#endif
#else
#define VELMORA_EXPORT __attribute__((visibility("default")))
#endif

#if !defined(VELMORA_NO_STD_STRING)
/// Parameters of a video proxy-list request (IVelmora::requestKovaVpList).
///
/// Passed by value; the client keeps its own copy of everything, including
/// the two strings, so the host's storage may go as soon as the call returns.
/// Only a host built with the library's own compiler and C++ library may pass
/// it (it holds std::string); VpListRecord carries the same fields in C
/// types. Not declared when VELMORA_NO_STD_STRING is defined.
struct VpListParams {
    bool is265 = false;     ///< the stream is H.265 (audience request)
    bool isAnchor = false;  ///< true: presenter request; false: audience request
    bool liveFlag = false;  ///< presenter request only
    uint32_t appId = 0;     ///< client application id
    uint32_t codeRate = 0;  ///< requested code rate
    uint64_t myUid = 0;     ///< the user's id
    uint64_t sid = 0;       ///< session / channel id
    uint64_t imsi = 0;      ///< passed through to the inner request
    int32_t useCase = 0;    ///< kind of use
    /// One stream name, not NUL-terminated, read during the call only; may be
    /// null. Null or a length of 0: the request names no stream.
    const char* streamName = nullptr;
    uint32_t streamNameLen = 0;        ///< length of streamName in bytes
    uint32_t presenterClientType = 0;  ///< presenter request only
    std::string presenterText1;        ///< presenter request only
    std::string presenterText2;        ///< presenter request only
};
#endif

/// The parameters of a video proxy-list request in C types only: every field
/// of VpListParams in the same order, the two presenter texts as pointer and
/// length.
///
/// Passed by pointer to IVelmoraText::requestKovaVpListRecord, which copies
/// what it needs before it returns: the record and the texts it points at
/// belong to the host and need to live only for the call. A text pointer may
/// be null only with length 0 (the empty text); no length may exceed
/// kVelmoraMaxTextBytes. A record that breaks either rule is refused (see
/// IVelmoraText).
struct VpListRecord {
    bool is265 = false;     ///< the stream is H.265 (audience request)
    bool isAnchor = false;  ///< true: presenter request; false: audience request
    bool liveFlag = false;  ///< presenter request only
    uint32_t appId = 0;     ///< client application id
    uint32_t codeRate = 0;  ///< requested code rate
    uint64_t myUid = 0;     ///< the user's id
    uint64_t sid = 0;       ///< session / channel id
    uint64_t imsi = 0;      ///< passed through to the inner request
    int32_t useCase = 0;    ///< kind of use
    /// One stream name, not NUL-terminated; empty (null, or length 0): none.
    const char* streamName = nullptr;
    uint32_t streamNameLen = 0;            ///< length of streamName in bytes
    uint32_t presenterClientType = 0;      ///< presenter request only
    const char* presenterText1 = nullptr;  ///< presenter request only, not NUL-terminated
    uint32_t presenterText1Len = 0;        ///< length of presenterText1 in bytes
    const char* presenterText2 = nullptr;  ///< presenter request only, not NUL-terminated
    uint32_t presenterText2Len = 0;        ///< length of presenterText2 in bytes
};

/// The longest text a text-typed request takes, in bytes (1 MiB). A longer
/// one is refused (see IVelmoraText).
const uint32_t kVelmoraMaxTextBytes = 1u << 20;

/// One dimension of a metric report (IVelmora::reportDetailV2): two texts.
///
/// Each text is taken up to its first zero byte, and never past its array: a
/// text that fills its array without a zero byte is taken whole.
struct MetricDimensionItem {
    char name[100];   ///< the dimension's name
    char value[100];  ///< the dimension's value
};

/// One numeric field of a metric report (IVelmora::reportDetailV2).
struct MetricFieldItem {
    /// The field's name, up to its first zero byte and never past the array.
    char name[104];
    double value;  ///< the field's value, sent as it is (NaN and infinities too)
};

/// The host's callback object: implemented by the host, handed to the client
/// with IVelmora::setCallback.
///
/// Every call comes on the client's worker thread, one at a time, never on a
/// thread of the host. Every buffer is a temporary copy that is not
/// NUL-terminated and is freed when the call returns; copy what you keep.
/// Never release the client from inside a callback. The object stays the
/// host's: the library never copies or deletes it, and does not call it again
/// once setCallback has replaced it or release() has returned. A callback must
/// not throw.
class IVelmoraCallback {
  public:
    /// A launch reply (IVelmora::doLaunch) decoded. Comes before that
    /// request's onRequestCompleted; a reply that does not decode gives no
    /// call (only the log says why).
    /// @param guid the guid the platform gave this client; the client sends it
    ///     with every later request. May be empty.
    /// @param guidLen length of guid in bytes
    /// @param time the gateway's time stamp, as the gateway sent it
    /// @param clientIp this machine's address as the gateway saw it (text)
    /// @param clientIpLen length of clientIp in bytes
    virtual void onLaunchResult(const char* guid, uint32_t guidLen, int32_t time,
                                const char* clientIp, uint32_t clientIpLen) = 0;
    /// A video proxy-list reply (IVelmora::requestKovaVpList and its
    /// text-typed twin) arrived. Comes before that request's
    /// onRequestCompleted. velmora::decodeProxyListReply reads the body.
    /// @param respId the request id the reply echoes (0 when the reply's
    ///     packet does not decode)
    /// @param isPresenter true when the reply carries a presenter proxy list
    /// @param body the whole reply: its 4-byte length prefix and the reply
    ///     packet
    /// @param bodyLen length of body in bytes
    virtual void onProxyListResult(int32_t respId, bool isPresenter, const char* body,
                                   uint32_t bodyLen) = 0;
    /// A request ended; called once for every request that ran or was
    /// refused, in the order they were made (see the file's Order).
    /// @param success true: the gateway answered HTTP 200 or 206 and the whole
    ///     body arrived; false: the request failed or was refused (the log's
    ///     failure line says why)
    virtual void onRequestCompleted(bool success) = 0;

  protected:
    /// Not for the library to call: the host owns its callback object.
    ~IVelmoraCallback() = default;
};

/// The client. CreateInstance_Velmora makes one; release() ends it.
///
/// No virtual destructor and no public one: end its life with release(),
/// never with delete. The request calls and setCallback may be called from
/// any thread at once; init and release not concurrently with any other call
/// on the same client. No call throws, and none reports an error: a request
/// that fails completes with IVelmoraCallback::onRequestCompleted(false), and
/// the log says why.
class IVelmora {
  public:
    /// Starts the client: reads the settings of the environment (see the
    /// file's Environment), opens the log file logDir followed by a separator
    /// and "httpVelmora.log" (printing its path on standard output), and
    /// starts the worker thread. Call it before any request, and not
    /// concurrently with any other call on this client. A log that cannot be
    /// opened costs only the log: requests still run. A second init opens the
    /// log anew and reads the settings again; the worker thread keeps running.
    /// IVelmoraControl::initWithOptions is init with settings of the host's.
    /// @param logDir the log directory, UTF-8, NUL-terminated (see the file's
    ///     Text); read during the call only. Null or "": the user's own log
    ///     folder, created when missing (on Linux with mode 0700):
    ///     $XDG_STATE_HOME/velmora, or ~/.local/state/velmora when
    ///     XDG_STATE_HOME is not set to an absolute path; on Windows the
    ///     folder velmora in the user's local application data (the folder
    ///     LOCALAPPDATA names, CSIDL_LOCAL_APPDATA).
    virtual void init(const char* logDir) = 0;
    /// Ends the client and frees it: aborts the request in flight (it
    /// completes with onRequestCompleted(false)), drops the requests not yet
    /// started without callbacks, waits for a running callback, joins the
    /// worker thread, closes the kept connection and writes the log lines
    /// logged before it. Does not wait for the network. Never call it from
    /// inside a callback, nor concurrently with another call on this client;
    /// the pointer is not to be used afterwards.
    virtual void release() = 0;
    /// Asks the gateway for a launch: the guid that every later request
    /// carries. The reply comes as IVelmoraCallback::onLaunchResult, then
    /// onRequestCompleted. Any thread; never waits for the network.
    virtual void doLaunch() = 0;
#if !defined(VELMORA_NO_STD_STRING)
    /// Asks for the video proxy list of a stream, as its presenter
    /// (params.isAnchor) or as audience. The reply comes as
    /// IVelmoraCallback::onProxyListResult, then onRequestCompleted. Any
    /// thread; never waits for the network. Only for a host built with the
    /// library's own compiler and C++ library; others call
    /// IVelmoraText::requestKovaVpListRecord. A presenter text over the
    /// 65535 bytes the inner request carries is refused: onRequestCompleted(false)
    /// in its turn, nothing sent.
    /// @param params the request's parameters; the client keeps a copy
    virtual void requestKovaVpList(VpListParams params) = 0;
#else
  private:
    // Slot 3, requestKovaVpList, takes std::string: use requestKovaVpListRecord.
    virtual void velmoraSlot3TakesStdString() = 0;

  public:
#endif
    /// Replaces the callback object. When it returns, the object it replaced
    /// is never called again: it waits for a callback into that object that
    /// is running on the worker thread, so do not hold a lock that your
    /// callbacks take while calling it. Called from inside a callback, it
    /// returns at once. Any thread.
    /// @param cb the host's callback object, or null to silence all callbacks;
    ///     it stays the host's and must live until replaced or until
    ///     release() returns
    virtual void setCallback(IVelmoraCallback* cb) = 0;
    /// Reports one metric to the gateway: its name, dimensions and numeric
    /// fields. Only onRequestCompleted follows; nothing is retried. Any
    /// thread; never waits for the network.
    /// @param uid the user's id
    /// @param metricName the metric's name, UTF-8, NUL-terminated; null: ""
    /// @param dims dimCount dimensions, read during the call only; null: none
    /// @param dimCount the number of records at dims
    /// @param fields fieldCount numeric fields, read during the call only;
    ///     null: none
    /// @param fieldCount the number of records at fields
    virtual void reportDetailV2(uint64_t uid, const char* metricName,
                                const MetricDimensionItem* dims, uint32_t dimCount,
                                const MetricFieldItem* fields, uint32_t fieldCount) = 0;

  protected:
    /// Not for the host to call: release() ends the client.
    ~IVelmora() = default;
};

/// The client's table has one more slot after the six of IVelmora: the P2P
/// CDN proxy-list request. A host reaches it through this view of the same
/// object (velmoraP2P):
///
///     IVelmora* v = CreateInstance_Velmora();
///     velmoraP2P(v)->reqAudienceP2PVPList("stream", 2000000, uid);
class IVelmoraP2P : public IVelmora {
  public:
#if !defined(VELMORA_NO_STD_STRING)
    /// Asks for the P2P CDN proxy list of a stream for an audience member.
    /// Only onRequestCompleted follows: the reply is not handed over. Any
    /// thread; never waits for the network. Only for a host built with the
    /// library's own compiler and C++ library; others call
    /// IVelmoraText::reqAudienceP2PVPListText. A name over the 65535 bytes the
    /// inner request carries is refused: onRequestCompleted(false) in its
    /// turn, nothing sent.
    /// @param streamName the stream's name (may be empty); copied during the call
    /// @param rate the requested rate (2000000, say)
    /// @param uid the user's id
    virtual void reqAudienceP2PVPList(const std::string& streamName, uint32_t rate,
                                      uint64_t uid) = 0;
#else
  private:
    // Slot 6, reqAudienceP2PVPList, takes std::string: use reqAudienceP2PVPListText.
    virtual void velmoraSlot6TakesStdString() = 0;

  public:
#endif

  protected:
    /// Not for the host to call: release() ends the client.
    ~IVelmoraP2P() = default;
};

/// The P2P view of a client. Every client the library creates is an
/// IVelmoraP2P.
/// @param v a client from CreateInstance_Velmora
/// @return the same object as IVelmoraP2P (null for null)
inline IVelmoraP2P* velmoraP2P(IVelmora* v) {
    return static_cast<IVelmoraP2P*>(v);
}

/// Slots 7 and 8: the two proxy-list requests in C types only, for a host
/// built with any compiler and C++ library. Each sends exactly the bytes its
/// std::string twin sends for the same values, and logs the same line.
///
///     IVelmora* v = CreateInstance_Velmora();
///     VpListRecord r;
///     r.myUid = uid;
///     r.streamName = name;
///     r.streamNameLen = nameLen;
///     velmoraText(v)->requestKovaVpListRecord(&r);
///     velmoraText(v)->reqAudienceP2PVPListText(name, nameLen, 2000000, uid);
///
/// Refused, with an "err" line in the log, nothing sent and
/// onRequestCompleted(false) in the request's turn: a null record; a null text
/// pointer with a non-zero length; a length above kVelmoraMaxTextBytes (and,
/// as through the std::string slots, a text over the 65535 bytes the inner
/// request carries). Like every request, one made before init is dropped
/// without a callback.
class IVelmoraText : public IVelmoraP2P {
  public:
    /// Slot 7: requestKovaVpList with the parameters of *params. Any thread;
    /// never waits for the network.
    /// @param params the request's parameters; the record and its texts are
    ///     read during the call only
    virtual void requestKovaVpListRecord(const VpListRecord* params) = 0;
    /// Slot 8: reqAudienceP2PVPList with the streamNameLen bytes at
    /// streamName. Any thread; never waits for the network.
    /// @param streamName the stream's name, not NUL-terminated, read during
    ///     the call only (null with length 0: the empty name)
    /// @param streamNameLen length of streamName in bytes
    /// @param rate the requested rate (2000000, say)
    /// @param uid the user's id
    virtual void reqAudienceP2PVPListText(const char* streamName, uint32_t streamNameLen,
                                          uint32_t rate, uint64_t uid) = 0;

  protected:
    /// Not for the host to call: release() ends the client.
    ~IVelmoraText() = default;
};

/// The text-typed view of a client. Every client the library creates is an
/// IVelmoraText.
/// @param v a client from CreateInstance_Velmora
/// @return the same object as IVelmoraText (null for null)
inline IVelmoraText* velmoraText(IVelmora* v) {
    return static_cast<IVelmoraText*>(v);
}

// ---------------------------------------------------------------------------
// The host's control of a client: options by record, the log, the library's
// version, request ids (slots 9 to 15).
// ---------------------------------------------------------------------------

/// The calling convention of the functions a host hands the library:
/// __cdecl on 32-bit Windows (the default of Visual C++ and MinGW alike,
/// written out so that a host compiled with /Gz or /Gr still matches),
/// nothing elsewhere.
#if defined(_WIN32) && !defined(_WIN64)
#define VELMORA_CALLBACK __cdecl
#else
#define VELMORA_CALLBACK
#endif

/// A host's log sink (VelmoraOptions::logSink): receives every line the
/// client logs at or above VelmoraOptions::logLevel, with or without the log
/// file.
///
/// Called on the client's log writer thread, a thread of the library that
/// only writes the log: never on the client's worker thread (so never inside
/// an IVelmoraCallback call), never on a thread of the host. One line at a
/// time, in the order the lines were logged, about a millisecond after each
/// (lines are gathered and handed over in batches). release() hands over
/// every line logged before it; none comes after release() returns. The
/// sink must not block for long (the client's lines wait meanwhile), must
/// not throw, and must not call release(), init or initWithOptions on its
/// client (each ends this thread's log and waits for the thread). It may
/// make requests.
/// @param context VelmoraOptions::logSinkContext, as the host gave it
/// @param level the line's level, kVelmoraLogDebug to kVelmoraLogError
/// @param text the line's text, UTF-8, without the time stamp and the line
///     end. The values it shows are escaped (see the file's The log), so
///     none of them can break it; the library's own rendering of a launch
///     reply spans several lines, with line feeds. NUL-terminated; valid
///     only during the call.
/// @param textLen length of text in bytes, the NUL not counted
typedef void(VELMORA_CALLBACK* VelmoraLogSink)(void* context, int32_t level, const char* text,
                                               uint32_t textLen);

/// The log levels, each line's and the threshold's (VelmoraOptions::logLevel).
/// The library writes kVelmoraLogInfo (each step of a request),
/// kVelmoraLogAction (the start-up line) and kVelmoraLogError (failures).
const int32_t kVelmoraLogDebug = 0;    ///< "dbg"
const int32_t kVelmoraLogInfo = 1;     ///< "inf"
const int32_t kVelmoraLogAction = 2;   ///< "act"
const int32_t kVelmoraLogWarning = 3;  ///< "war"
const int32_t kVelmoraLogError = 4;    ///< "err"

/// "Not set", the value of every number field of a fresh VelmoraOptions.
const int32_t kVelmoraNotSet = -1;

/// The values of VelmoraOptions::proxyMode.
const int32_t kVelmoraProxyDirect = 0;  ///< no proxy, whatever the platform's settings say
const int32_t kVelmoraProxySystem = 1;  ///< the platform's own proxy settings
const int32_t kVelmoraProxyHttp = 2;    ///< the web proxy proxyHost:proxyPort

/// What IVelmoraControl::initWithOptions returns.
const int32_t kVelmoraOk = 0;       ///< the client runs with the options given
const int32_t kVelmoraRefused = 1;  ///< a value was refused; the message names it
const int32_t kVelmoraFailed = 2;   ///< the client could not start (out of memory, no thread)

/// Every setting of a client, handed to IVelmoraControl::initWithOptions.
///
/// Each setting is taken from this record where it is set here, else from
/// its environment variable where it has one (see the file's Environment),
/// else from its default: the record, then the environment, then the
/// default, one setting at a time. A fresh record (its constructor, or
/// velmoraOptionsInit) has every field "not set": null for a text,
/// kVelmoraNotSet for a number. Two clients of one process may differ in
/// every field.
///
/// A value out of range is refused, never taken: initWithOptions then
/// returns kVelmoraRefused with a text that names every refused field and
/// its range, and writes that text as an "err" line to the log (see
/// initWithOptions for what starts and what does not).
///
/// Texts are UTF-8 and NUL-terminated, at most kVelmoraMaxTextBytes long;
/// the record and its texts are read during the call only (the log sink and
/// its context are kept). On Windows a path (logDir, caFile) that is not
/// valid UTF-8 is read in the ANSI code page, as init's logDir is.
///
/// The record crosses the binary interface from any compiler: C types only,
/// in this order. size comes first: the library reads only the fields that
/// lie wholly within it, and takes every later field as not set, so that a
/// host built with an older header, whose record is shorter, runs unchanged
/// with a newer library. A size larger than the library knows (a host built
/// with a newer header than the library it runs with) is refused, and so is
/// a size below 4.
struct VelmoraOptions {
    /// sizeof(VelmoraOptions) as the host was compiled: set by the
    /// constructor and by velmoraOptionsInit; leave it as it is.
    uint32_t size = sizeof(VelmoraOptions);
    /// The gateway's base URL, http:// or https://, as VELMORA_GATEWAY_URL.
    /// Null: VELMORA_GATEWAY_URL, else the URL built in. Another scheme, no
    /// host, a blank or a control byte in it: refused.
    const char* gatewayUrl = nullptr;
    /// Linux: a PEM file of further CAs to trust for https, as
    /// VELMORA_CA_FILE; "": none. Windows: not used (the certificate store
    /// decides). Null: VELMORA_CA_FILE, else none.
    const char* caFile = nullptr;
    /// Time-out of each connect, send and receive, in milliseconds, 1000 to
    /// 300000, as VELMORA_TIMEOUT_MS. Not set: VELMORA_TIMEOUT_MS, else 300000.
    int32_t timeoutMs = kVelmoraNotSet;
    /// Time for a whole request, in milliseconds, 1000 to 3600000 and not
    /// below the time-out, as VELMORA_REQUEST_TIMEOUT_MS. Not set:
    /// VELMORA_REQUEST_TIMEOUT_MS, else twice the time-out.
    int32_t requestTimeoutMs = kVelmoraNotSet;
    /// 1: keep the connection to the gateway between requests; 0: a fresh
    /// connection for every request (see the file's Connections), as
    /// VELMORA_KEEP_ALIVE. Not set: VELMORA_KEEP_ALIVE, else 1.
    int32_t keepAlive = kVelmoraNotSet;
    /// How requests reach the gateway: kVelmoraProxyDirect,
    /// kVelmoraProxySystem or kVelmoraProxyHttp (through proxyHost:proxyPort,
    /// as VELMORA_PROXY's http:// form). Not set: VELMORA_PROXY, else direct;
    /// then the four fields below must not be set either.
    int32_t proxyMode = kVelmoraNotSet;
    /// kVelmoraProxyHttp only, and needed there: the proxy's host name, IPv4
    /// address or IPv6 address (with or without brackets).
    const char* proxyHost = nullptr;
    /// kVelmoraProxyHttp only, and needed there: the proxy's port, 1 to 65535.
    int32_t proxyPort = kVelmoraNotSet;
    /// kVelmoraProxyHttp only: the user for the proxy's Basic authentication,
    /// as it is (no percent-encoding); null or "": none.
    const char* proxyUser = nullptr;
    /// kVelmoraProxyHttp only, with proxyUser: its password, as it is. Never
    /// written to the log.
    const char* proxyPassword = nullptr;
    /// The folder of the log file "httpVelmora.log"; null or "": the user's
    /// own log folder, as for init("") (see IVelmora::init).
    const char* logDir = nullptr;
    /// The largest reply body a request takes, in bytes, 1024 to 1073741824.
    /// A longer one fails the request. Not set: 67108864 (64 MiB).
    int64_t replyLimitBytes = kVelmoraNotSet;
    /// The log file's size limit in bytes, 0 (no limit) and up, as
    /// VELMORA_LOG_MAX_BYTES. Not set: VELMORA_LOG_MAX_BYTES, else 20971520.
    int64_t logMaxBytes = kVelmoraNotSet;
    /// Lines below this level are not logged at all (neither to the file nor
    /// to the sink): kVelmoraLogDebug to kVelmoraLogError. Not set:
    /// kVelmoraLogDebug, every line.
    int32_t logLevel = kVelmoraNotSet;
    /// 1: init writes "log file <path>" on standard output; 0: it writes
    /// nothing there. Not set: 1.
    int32_t logToStdout = kVelmoraNotSet;
    /// 1: the log file is written; 0: it is not (then the sink, if any, is
    /// the log; with neither, the client logs nothing). Not set: 1.
    int32_t logToFile = kVelmoraNotSet;
    /// The host's log sink, besides or instead of the file; null: none.
    VelmoraLogSink logSink = nullptr;
    /// Handed to every logSink call as it is.
    void* logSinkContext = nullptr;
};

/// Makes *options a fresh record: every field not set, size set (what the
/// record's constructor does, for a record made otherwise).
/// @param options the record to fill
inline void velmoraOptionsInit(VelmoraOptions* options) {
    *options = VelmoraOptions();
}

/// Slots 9 to 15: the client's options, its log, the library's version, and
/// the request calls again, each returning the request's id. Reached, like
/// IVelmoraText, through a view of the same object (velmoraControl), from a
/// host built with any compiler and C++ library:
///
///     static void VELMORA_CALLBACK toMyLog(void* ctx, int32_t level,
///                                          const char* text, uint32_t len);
///     IVelmora* v = CreateInstance_Velmora();
///     v->setCallback(&myCallback);
///     VelmoraOptions o;                      // every field not set
///     o.gatewayUrl = "https://gw.example";
///     o.logLevel = kVelmoraLogError;
///     o.logToFile = 0;
///     o.logToStdout = 0;
///     o.logSink = toMyLog;
///     o.logSinkContext = &myLog;
///     char why[256];
///     if (velmoraControl(v)->initWithOptions(&o, why, sizeof why) != kVelmoraOk)
///         report(why);                       // the client did not start
///     uint32_t id = velmoraControl(v)->doLaunchId();
///
/// Request ids. Each request call of this view returns the id of the
/// request it made: the number the request carries to the gateway (the
/// packet's sequence number) and that onProxyListResult's respId echoes.
/// Every request that will complete takes one, refused ones included, so a
/// host can match each request to what comes of it. Ids are per client and
/// count up from 1 in the order the requests are made; after 4294967294
/// they start again at 1. 0 means that nothing was queued and nothing will
/// complete: the client is not started (no init, or a refused one). The
/// calls without an id (slots 2, 5, 7, 8) take ids the same way and do not
/// return them.
class IVelmoraControl : public IVelmoraText {
  public:
    /// Slot 9: init with every setting in a record (see VelmoraOptions).
    /// Call it instead of init, before any request and not concurrently with
    /// any other call on this client; a later call (or init) starts the
    /// client anew with new settings, as a second init does.
    ///
    /// A refused record starts nothing: a client not yet started stays so
    /// (its requests are dropped, as before init), a running one goes on
    /// with the settings it had. The refusal's text is returned in message
    /// and written as an "err" line: to the running client's log, or, for a
    /// client not yet started, to the log the record names (its log fields
    /// that are themselves refused taken as not set), which is closed again
    /// at once; nothing is written on standard output then.
    /// @param options the record; read during the call only
    /// @param message where the text of a refusal or failure goes,
    ///     NUL-terminated and cut to messageSize - 1 bytes; "" on success.
    ///     May be null with messageSize 0.
    /// @param messageSize the bytes at message
    /// @return kVelmoraOk, kVelmoraRefused or kVelmoraFailed
    virtual int32_t initWithOptions(const VelmoraOptions* options, char* message,
                                    uint32_t messageSize) = 0;
    /// Slot 10: the library's version. Any thread, any time, before init
    /// too. The log's start-up line names it as well.
    /// @return "MAJOR.MINOR.PATCH" (VELMORA_VERSION of the library's
    ///     velmora/version.h), a static text
    virtual const char* libraryVersion() = 0;
    /// Slot 11: the library's version as a number. Any thread, any time.
    /// @return (MAJOR << 16) | (MINOR << 8) | PATCH, as VELMORA_VERSION_NUMBER
    virtual uint32_t libraryVersionNumber() = 0;
    /// Slot 12: doLaunch, returning the request's id.
    /// @return the request's id; 0: nothing queued (the client is not started)
    virtual uint32_t doLaunchId() = 0;
    /// Slot 13: requestKovaVpListRecord, returning the request's id (a
    /// refused record takes one too, and completes as failed in its turn).
    /// @param params as for IVelmoraText::requestKovaVpListRecord
    /// @return the request's id; 0: nothing queued (the client is not started)
    virtual uint32_t requestKovaVpListRecordId(const VpListRecord* params) = 0;
    /// Slot 14: reqAudienceP2PVPListText, returning the request's id.
    /// @param streamName as for IVelmoraText::reqAudienceP2PVPListText
    /// @param streamNameLen as for IVelmoraText::reqAudienceP2PVPListText
    /// @param rate as for IVelmoraText::reqAudienceP2PVPListText
    /// @param uid as for IVelmoraText::reqAudienceP2PVPListText
    /// @return the request's id; 0: nothing queued (the client is not started)
    virtual uint32_t reqAudienceP2PVPListTextId(const char* streamName, uint32_t streamNameLen,
                                                uint32_t rate, uint64_t uid) = 0;
    /// Slot 15: reportDetailV2, returning the request's id.
    /// @param uid as for IVelmora::reportDetailV2
    /// @param metricName as for IVelmora::reportDetailV2
    /// @param dims as for IVelmora::reportDetailV2
    /// @param dimCount as for IVelmora::reportDetailV2
    /// @param fields as for IVelmora::reportDetailV2
    /// @param fieldCount as for IVelmora::reportDetailV2
    /// @return the request's id; 0: nothing queued (the client is not started)
    virtual uint32_t reportDetailV2Id(uint64_t uid, const char* metricName,
                                      const MetricDimensionItem* dims, uint32_t dimCount,
                                      const MetricFieldItem* fields, uint32_t fieldCount) = 0;

  protected:
    /// Not for the host to call: release() ends the client.
    ~IVelmoraControl() = default;
};

/// The control view of a client. Every client the library creates is an
/// IVelmoraControl.
/// @param v a client from CreateInstance_Velmora
/// @return the same object as IVelmoraControl (null for null)
inline IVelmoraControl* velmoraControl(IVelmora* v) {
    return static_cast<IVelmoraControl*>(v);
}

/// The library's one export: makes a client. Any thread, but not under the
/// Windows loader lock (see the file's description). It reads neither the
/// machine's hardware nor the network: the client's worker thread starts with
/// IVelmora::init, and has the machine's identity derived on a thread of its
/// own (on Windows with WMI queries, see COM). The host owns the client until
/// it calls IVelmora::release.
/// @return a new client, or null when none can be made (out of memory, say)
extern "C" VELMORA_EXPORT IVelmora* CreateInstance_Velmora();

/// Signature of the export, for hosts that load the library at run time
/// (GetProcAddress, dlsym).
typedef IVelmora* (*CreateInstance_Velmora_fn)();

#endif  // VELMORA_VELMORA_H_
