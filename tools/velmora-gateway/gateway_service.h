// What the local gateway answers: decodes one request packet and builds the
// reply packet, a readable summary line and a JSON record of the request.
// Independent of any HTTP server, so tests can serve it from anywhere.
#ifndef VELMORA_TOOLS_GATEWAY_SERVICE_H_
#define VELMORA_TOOLS_GATEWAY_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct GatewayProxy {
    std::string ip;               // dotted quad
    std::vector<uint16_t> ports;  // ports the proxy serves video on
};

struct GatewayStream {
    std::string name;    // stream name; "*" serves every stream not listed
    uint64_t group = 0;  // stream group id
    std::vector<GatewayProxy> proxies;
};

struct GatewayLaunchProxy {
    int32_t type = 0;
    std::vector<std::string> addresses;  // "ip:port"
};

struct GatewayConfig {
    std::vector<GatewayLaunchProxy> launchProxies;
    std::vector<GatewayStream> streams;

    // A small set of documentation addresses (192.0.2.0/24, 198.51.100.0/24).
    static GatewayConfig builtIn();
};

struct GatewayReply {
    int status = 200;     // HTTP status
    std::string body;     // reply packet, or an error text for other statuses
    std::string summary;  // one readable line
    std::string record;   // one JSON object (no newline); empty for undecodable requests
};

class GatewayService {
  public:
    GatewayService() : config_(GatewayConfig::builtIn()) {}
    explicit GatewayService(GatewayConfig config) : config_(std::move(config)) {}

    // Answers one request body. `peer` is the caller's address as seen by the
    // server; `guidHeader` the request's Kv-Guid header (empty when absent);
    // `connection` the number of the connection it came on, recorded unless
    // 0. Never throws for any body.
    GatewayReply handle(const std::string& body, const std::string& peer,
                        const std::string& guidHeader, uint64_t connection = 0);

    // A launch reply's guid: 32 random hex digits.
    static std::string freshGuid();
    // The wire form of a dotted quad (octets in dotted order); 0 when malformed.
    static uint32_t parseIp(const std::string& dotted);

  private:
    GatewayReply answer(const std::string& body, const std::string& peer, const std::string& guid,
                        uint64_t connection);
    const GatewayStream* streamFor(const std::string& name) const;

    GatewayConfig config_;
};

#endif  // VELMORA_TOOLS_GATEWAY_SERVICE_H_
