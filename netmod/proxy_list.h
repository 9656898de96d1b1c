// The proxy-list messages carried in the byte-string field of the
// video-gateway service messages: three requests (presenter, audience, P2P
// CDN), two replies, their nested records, the rate codes and the reply log
// lines. Fields are listed in wire order; their meaning beyond what the client
// fills in is the gateway's. Nothing here depends on the operating system or
// the process log: the client's builders and log writer are in
// client/proxy_list_client.h.
#ifndef VELMORA_NETMOD_PROXY_LIST_H_
#define VELMORA_NETMOD_PROXY_LIST_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "netmod/marshal.h"

namespace tafNetMod {

// Frame URIs.
inline constexpr uint32_t kUriPresenterProxyListReq = 0x81502;
inline constexpr uint32_t kUriPresenterProxyListRsp = 0x81602;
inline constexpr uint32_t kUriAudienceProxyListReq = 0x81702;
inline constexpr uint32_t kUriAudienceProxyListRsp = 0x81802;
inline constexpr uint32_t kUriCdnProxyListReq = 0x25823;

// The fixed id of the presenter and audience requests.
inline constexpr uint32_t kProxyListFixedId = 30000001;

// A stream group id: 18 bytes on the wire.
struct StreamGroupIDContent {
    uint8_t byte1 = 0;
    uint8_t byte2 = 0;
    uint16_t short1 = 0;
    uint64_t id64 = 0;
    uint32_t word1 = 0;
    uint16_t short2 = 0;
    // Text form for the log, not on the wire; filled on first use.
    mutable std::string text;

    // "%u-%u-%u-%llu-%u-%u" of the six fields; computed once, when empty.
    const std::string& Text() const;
    // The 18 wire bytes.
    void WireBytes(unsigned char out[18]) const;
};

// Keys order by their 18 wire bytes compared byte by byte; text is not compared.
bool operator<(const StreamGroupIDContent& a, const StreamGroupIDContent& b);
bool operator==(const StreamGroupIDContent& a, const StreamGroupIDContent& b);

// Marshallable on its own (not through Marshallable): used inline and as a map key.
struct StreamGroupID : StreamGroupIDContent {
    static constexpr size_t kWireMin = 18;
    virtual void marshal(Pack& p) const;
    virtual void unmarshal(Unpack& up);
};

// One proxy server. The 4 wire bytes of ip are the address octets in dotted order.
struct SlaveProxyInfo : Marshallable {
    static constexpr size_t kWireMin = 16;
    uint32_t ip = 0;
    std::vector<uint16_t> portsA;
    std::vector<uint16_t> portsB;
    std::map<uint8_t, uint32_t> addrMap;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
    bool operator==(const SlaveProxyInfo& o) const;
};

// The proxies allotted to one stream group.
struct StreamAllocateInfo : Marshallable {
    static constexpr size_t kWireMin = 18 + 4 + 2;
    StreamGroupID streamGroupId;
    std::vector<SlaveProxyInfo> videoProxyInfos;
    std::string extra;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
    bool operator==(const StreamAllocateInfo& o) const {
        return streamGroupId == o.streamGroupId && videoProxyInfos == o.videoProxyInfos &&
               extra == o.extra;
    }
};

struct CurrentProxyInfo : Marshallable {
    static constexpr size_t kWireMin = 4;
    std::map<StreamGroupID, std::vector<SlaveProxyInfo>> proxies;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
    bool operator==(const CurrentProxyInfo& o) const;
};

struct PresenterLiveParam : Marshallable {
    static constexpr size_t kWireMin = 11;
    uint8_t kind = 0;
    uint16_t code = 0;
    uint64_t sid = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
    bool operator==(const PresenterLiveParam& o) const;
};

struct FuzzyQueryParam : Marshallable {
    static constexpr size_t kWireMin = 9;
    bool flag = false;
    uint16_t code1 = 0;
    uint16_t code2 = 0;
    uint32_t extra = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
    bool operator==(const FuzzyQueryParam& o) const;
};

struct FuzzyQueryKey : Marshallable {
    static constexpr size_t kWireMin = 17;
    uint64_t sid = 0;
    FuzzyQueryParam param;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
    bool operator==(const FuzzyQueryKey& o) const;
};

struct CdnGroupID : Marshallable {
    static constexpr size_t kWireMin = 6;
    std::string name;
    uint16_t code = 0;
    uint16_t kind = 0;
    std::string text;  // not on the wire

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
    // Wire fields only, in wire order.
    bool operator<(const CdnGroupID& o) const;
    bool operator==(const CdnGroupID& o) const;
};

struct CurrentCdnProxyInfo : Marshallable {
    static constexpr size_t kWireMin = 4;
    std::map<CdnGroupID, std::vector<SlaveProxyInfo>> proxies;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
    bool operator==(const CurrentCdnProxyInfo& o) const;
};

// --- requests ---

struct PPresenterGetProxyListReq : Marshallable {
    uint64_t uid = 0;
    uint8_t requestFlag = 0;
    std::vector<PresenterLiveParam> liveParams;
    CurrentProxyInfo currentProxyInfo;
    uint8_t appIdByte = 0;
    uint32_t clientAppId = 0;
    uint32_t clientType = 0;
    uint32_t zeroWord = 0;
    uint32_t sendTime = 0;
    uint32_t fixedId = 0;
    uint64_t imsi = 0;
    uint8_t tailByte = 0;
    std::string text1;
    std::string text2;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
    bool operator==(const PPresenterGetProxyListReq& o) const;
};

struct PAudienceGetProxyListReq : Marshallable {
    uint64_t uid = 0;
    uint8_t requestFlag = 0;
    std::vector<std::string> streamNames;
    std::vector<FuzzyQueryKey> fuzzyKeys;
    CurrentProxyInfo currentProxyInfo;
    uint8_t appIdByte = 0;
    uint32_t clientAppId = 0;
    uint32_t clientType = 0;
    uint32_t zeroWord = 0;
    uint32_t sendTime = 0;
    uint32_t fixedId = 0;
    uint64_t imsi = 0;
    uint8_t tailByte = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
    bool operator==(const PAudienceGetProxyListReq& o) const;
};

struct PCDNGetProxyListReq : Marshallable {
    uint64_t uid = 0;
    uint8_t requestFlag = 0;
    std::vector<CdnGroupID> cdnGroups;
    CurrentCdnProxyInfo currentCdnProxyInfo;
    uint8_t appIdByte = 0;
    uint32_t clientAppId = 0;
    uint32_t clientType = 0;
    uint32_t zeroWord = 0;
    uint32_t sendTime = 0;
    uint32_t fixedId = 0;
    uint64_t imsi = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
    bool operator==(const PCDNGetProxyListReq& o) const;
};

// --- replies ---

struct PPresenterGetProxyListRsp : Marshallable {
    uint64_t uid = 0;
    std::vector<StreamAllocateInfo> allocations;
    uint32_t clientAppId = 0;
    uint32_t clientType = 0;
    uint32_t sendTime = 0;
    uint32_t userArea = 0;
    uint32_t videoGroupId = 0;
    uint8_t rspByte = 0;
    uint16_t rspShort = 0;
    uint32_t result = 0;
    uint32_t proxyType = 0;
    uint32_t rspWord = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
    bool operator==(const PPresenterGetProxyListRsp& o) const;
};

struct PAudienceGetProxyListRsp : Marshallable {
    uint64_t uid = 0;
    std::map<std::string, std::vector<StreamAllocateInfo>> allocationsByStream;
    uint32_t clientAppId = 0;
    uint32_t clientType = 0;
    uint32_t sendTime = 0;
    uint32_t userArea = 0;
    uint32_t videoGroupId = 0;
    uint8_t rspByte = 0;
    uint16_t rspShort = 0;
    uint32_t result = 0;
    uint32_t proxyType = 0;
    uint32_t rspWord = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
    bool operator==(const PAudienceGetProxyListRsp& o) const;
};

// --- rate codes and client type ---

// From the requested code rate (multiplied by 1000, wrapping in 32 bits).
uint16_t BitrateCode(uint32_t codeRate);
uint16_t AltRateCode(uint32_t codeRate);
// The CDN request's rate code: the BitrateCode rule on the rate itself.
uint16_t CdnBitrateCode(uint32_t rate);
// Audience request's client type by app id.
uint32_t ClientTypeOf(uint32_t appId);

// --- reply log lines ---

// "a.b.c.d" of an address whose wire bytes are the octets in dotted order.
std::string DottedQuad(uint32_t ip);

// The lines the client logs for a decoded reply, in order.
std::vector<std::string> ProxyListRspLogLines(const PPresenterGetProxyListRsp& rsp);
std::vector<std::string> ProxyListRspLogLines(const PAudienceGetProxyListRsp& rsp);

}  // namespace tafNetMod

#endif  // VELMORA_NETMOD_PROXY_LIST_H_
