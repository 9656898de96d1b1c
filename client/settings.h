// The client's settings: read from the process environment by init, each
// one here with its default and the values it takes.
//
//   VELMORA_GATEWAY_URL    the gateway's base URL; absent or empty: the URL
//                          built in (CMake cache variable VELMORA_GATEWAY_URL)
//   VELMORA_CA_FILE        a PEM file of further CAs to trust (libcurl only);
//                          absent: none
//   VELMORA_TIMEOUT_MS     every time-out of an exchange (how long no byte
//                          may move), 1000 to 300000 ms
//   VELMORA_REQUEST_TIMEOUT_MS
//                          the whole exchange, from its connection to the end
//                          of its reply, 1000 to 3600000 ms and not below
//                          VELMORA_TIMEOUT_MS; absent: twice VELMORA_TIMEOUT_MS
//   VELMORA_KEEP_ALIVE     1: the connection to the gateway is kept between
//                          requests; 0: each request gets a fresh one
//   VELMORA_LOG_MAX_BYTES  the size past which the log file is rotated; 0: no
//                          limit
//   VELMORA_PROXY          absent, empty or "direct": no proxy; "system": the
//                          platform's proxy settings; "http://[user:password@]
//                          host:port": that web proxy for every request
//
// A value that is set but not taken leaves the setting at its default, and
// init reports it in the log as an err line (a proxy's password never in it).
//
// A host's VelmoraOptions record comes first: each setting is taken from it
// where it is set there, else from the environment, else from its default.
// A value of the record that is out of range is refused, not replaced.
#ifndef VELMORA_CLIENT_SETTINGS_H_
#define VELMORA_CLIENT_SETTINGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "network/http_transport.h"
#include "velmora/velmora.h"

// A setting that is a whole decimal number from min to max (a switch when
// they are 0 and 1); absent, empty or anything else gives the default.
struct NumberSetting {
    const char* name;
    uint64_t min;
    uint64_t max;
    uint64_t fallback;
    const char* unit;  // what it counts, when the text of a refusal names it
};

inline constexpr NumberSetting kTimeoutMsSetting{"VELMORA_TIMEOUT_MS", 1000, 300000, 300000,
                                                 nullptr};
// Its default is twice the time-out above, and it is never below that one.
inline constexpr NumberSetting kRequestTimeoutMsSetting{"VELMORA_REQUEST_TIMEOUT_MS", 1000, 3600000,
                                                        600000, nullptr};
inline constexpr NumberSetting kKeepAliveSetting{"VELMORA_KEEP_ALIVE", 0, 1, 1, nullptr};
inline constexpr NumberSetting kLogMaxBytesSetting{"VELMORA_LOG_MAX_BYTES", 0, UINT64_MAX,
                                                   20 * 1024 * 1024, "bytes"};

// The gateway's base URL built in.
extern const char kBuiltInGatewayUrl[];

struct ClientSettings {
    std::string gatewayUrl = kBuiltInGatewayUrl;
    std::string caFile;
    uint32_t timeoutMs = static_cast<uint32_t>(kTimeoutMsSetting.fallback);
    uint32_t requestTimeoutMs = static_cast<uint32_t>(kRequestTimeoutMsSetting.fallback);
    // Not a setting: the largest reply body a request takes.
    uint64_t replyLimitBytes = tools::network::kReplyLimitBytes;
    bool keepAlive = kKeepAliveSetting.fallback == 1;
    uint64_t logMaxBytes = kLogMaxBytesSetting.fallback;
    tools::network::ProxySettings proxy;
    // The log's folder as the host gave it (empty: the user's own folder),
    // the lowest level logged, and where the lines go.
    std::string logDir;
    int32_t logLevel = kVelmoraLogDebug;
    bool logToStdout = true;
    bool logToFile = true;
    VelmoraLogSink logSink = nullptr;
    void* logSinkContext = nullptr;
    // Each value of the environment that was set but not taken, as the log
    // reports it: "VELMORA_TIMEOUT_MS=500 is not a whole number from 1000 to
    // 300000, using 300000".
    std::vector<std::string> refused;
};

// Every setting, read once from the environment.
ClientSettings readClientSettings();

// The host's record as this library reads it: every field that lies wholly
// within its size, the others not set. False, with the reason in `refusal`,
// for a null record or a size below 4 or above sizeof(VelmoraOptions).
bool copyOptions(const VelmoraOptions* host, VelmoraOptions* copy, std::string* refusal);

// Every setting: from `options` where set there, else from the environment,
// else its default. Each value of the record that is refused is described in
// `refusals` ("timeoutMs=500 is not from 1000 to 300000") and taken as not
// set, so that the settings still serve to log the refusal.
ClientSettings readClientSettings(const VelmoraOptions& options,
                                  std::vector<std::string>* refusals);

// VELMORA_PROXY's value as the settings take it: false when it is none of the
// forms above (then `proxy` is left as it was).
bool parseProxySetting(const std::string& text, tools::network::ProxySettings* proxy);

// The reply limit a record may set.
inline constexpr uint64_t kMinReplyLimitBytes = 1024;
inline constexpr uint64_t kMaxReplyLimitBytes = 1u << 30;

#endif  // VELMORA_CLIENT_SETTINGS_H_
