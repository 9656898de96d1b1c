#include "netmod/proxy_list.h"

#include <cstring>
#include <tuple>

namespace tafNetMod {

// --- StreamGroupID ---

const std::string& StreamGroupIDContent::Text() const {
    if (text.empty()) {
        text = std::to_string(byte1) + "-" + std::to_string(byte2) + "-" + std::to_string(short1) +
               "-" + std::to_string(id64) + "-" + std::to_string(word1) + "-" +
               std::to_string(short2);
    }
    return text;
}

void StreamGroupIDContent::WireBytes(unsigned char out[18]) const {
    size_t at = 0;
    auto put = [&](uint64_t v, size_t width) {
        for (size_t i = 0; i < width; ++i) out[at++] = static_cast<unsigned char>(v >> (8 * i));
    };
    put(byte1, 1);
    put(byte2, 1);
    put(short1, 2);
    put(id64, 8);
    put(word1, 4);
    put(short2, 2);
}

bool operator<(const StreamGroupIDContent& a, const StreamGroupIDContent& b) {
    unsigned char wa[18];
    unsigned char wb[18];
    a.WireBytes(wa);
    b.WireBytes(wb);
    return std::memcmp(wa, wb, sizeof wa) < 0;
}

bool operator==(const StreamGroupIDContent& a, const StreamGroupIDContent& b) {
    return a.byte1 == b.byte1 && a.byte2 == b.byte2 && a.short1 == b.short1 && a.id64 == b.id64 &&
           a.word1 == b.word1 && a.short2 == b.short2;
}

void StreamGroupID::marshal(Pack& p) const {
    p.PushU8(byte1);
    p.PushU8(byte2);
    p.PushU16(short1);
    p.PushU64(id64);
    p.PushU32(word1);
    p.PushU16(short2);
}

void StreamGroupID::unmarshal(Unpack& up) {
    byte1 = up.PopU8();
    byte2 = up.PopU8();
    short1 = up.PopU16();
    id64 = up.PopU64();
    word1 = up.PopU32();
    short2 = up.PopU16();
}

// --- nested records ---

void SlaveProxyInfo::marshal(Pack& p) const {
    p.PushU32(ip);
    PushValue(p, portsA);
    PushValue(p, portsB);
    PushValue(p, addrMap);
}

void SlaveProxyInfo::unmarshal(Unpack& up) {
    ip = up.PopU32();
    PopValue(up, portsA);
    PopValue(up, portsB);
    PopValue(up, addrMap);
}

void StreamAllocateInfo::marshal(Pack& p) const {
    streamGroupId.marshal(p);
    PushValue(p, videoProxyInfos);
    p.PushString(extra);
}

void StreamAllocateInfo::unmarshal(Unpack& up) {
    streamGroupId.unmarshal(up);
    PopValue(up, videoProxyInfos);
    extra = up.PopString();
}

void CurrentProxyInfo::marshal(Pack& p) const {
    PushValue(p, proxies);
}
void CurrentProxyInfo::unmarshal(Unpack& up) {
    PopValue(up, proxies);
}

void PresenterLiveParam::marshal(Pack& p) const {
    p.PushU8(kind);
    p.PushU16(code);
    p.PushU64(sid);
}

void PresenterLiveParam::unmarshal(Unpack& up) {
    kind = up.PopU8();
    code = up.PopU16();
    sid = up.PopU64();
}

void FuzzyQueryParam::marshal(Pack& p) const {
    p.PushBool(flag);
    p.PushU16(code1);
    p.PushU16(code2);
    p.PushU32(extra);
}

void FuzzyQueryParam::unmarshal(Unpack& up) {
    flag = up.PopBool();
    code1 = up.PopU16();
    code2 = up.PopU16();
    extra = up.PopU32();
}

void FuzzyQueryKey::marshal(Pack& p) const {
    p.PushU64(sid);
    param.marshal(p);
}

void FuzzyQueryKey::unmarshal(Unpack& up) {
    sid = up.PopU64();
    param.unmarshal(up);
}

void CdnGroupID::marshal(Pack& p) const {
    p.PushString(name);
    p.PushU16(code);
    p.PushU16(kind);
}

void CdnGroupID::unmarshal(Unpack& up) {
    name = up.PopString();
    code = up.PopU16();
    kind = up.PopU16();
}

bool CdnGroupID::operator<(const CdnGroupID& o) const {
    return std::tie(name, code, kind) < std::tie(o.name, o.code, o.kind);
}

bool CdnGroupID::operator==(const CdnGroupID& o) const {
    return name == o.name && code == o.code && kind == o.kind;
}

void CurrentCdnProxyInfo::marshal(Pack& p) const {
    PushValue(p, proxies);
}
void CurrentCdnProxyInfo::unmarshal(Unpack& up) {
    PopValue(up, proxies);
}

// --- requests ---

void PPresenterGetProxyListReq::marshal(Pack& p) const {
    p.PushU64(uid);
    p.PushU8(requestFlag);
    PushValue(p, liveParams);
    currentProxyInfo.marshal(p);
    p.PushU8(appIdByte);
    p.PushU32(clientAppId);
    p.PushU32(clientType);
    p.PushU32(zeroWord);
    p.PushU32(sendTime);
    p.PushU32(fixedId);
    p.PushU64(imsi);
    p.PushU8(tailByte);
    p.PushString(text1);
    p.PushString(text2);
}

void PPresenterGetProxyListReq::unmarshal(Unpack& up) {
    uid = up.PopU64();
    requestFlag = up.PopU8();
    PopValue(up, liveParams);
    currentProxyInfo.unmarshal(up);
    appIdByte = up.PopU8();
    clientAppId = up.PopU32();
    clientType = up.PopU32();
    zeroWord = up.PopU32();
    sendTime = up.PopU32();
    fixedId = up.PopU32();
    imsi = up.PopU64();
    tailByte = up.PopU8();
    text1 = up.PopString();
    text2 = up.PopString();
}

void PAudienceGetProxyListReq::marshal(Pack& p) const {
    p.PushU64(uid);
    p.PushU8(requestFlag);
    PushValue(p, streamNames);
    PushValue(p, fuzzyKeys);
    currentProxyInfo.marshal(p);
    p.PushU8(appIdByte);
    p.PushU32(clientAppId);
    p.PushU32(clientType);
    p.PushU32(zeroWord);
    p.PushU32(sendTime);
    p.PushU32(fixedId);
    p.PushU64(imsi);
    p.PushU8(tailByte);
}

void PAudienceGetProxyListReq::unmarshal(Unpack& up) {
    uid = up.PopU64();
    requestFlag = up.PopU8();
    PopValue(up, streamNames);
    PopValue(up, fuzzyKeys);
    currentProxyInfo.unmarshal(up);
    appIdByte = up.PopU8();
    clientAppId = up.PopU32();
    clientType = up.PopU32();
    zeroWord = up.PopU32();
    sendTime = up.PopU32();
    fixedId = up.PopU32();
    imsi = up.PopU64();
    tailByte = up.PopU8();
}

void PCDNGetProxyListReq::marshal(Pack& p) const {
    p.PushU64(uid);
    p.PushU8(requestFlag);
    PushValue(p, cdnGroups);
    currentCdnProxyInfo.marshal(p);
    p.PushU8(appIdByte);
    p.PushU32(clientAppId);
    p.PushU32(clientType);
    p.PushU32(zeroWord);
    p.PushU32(sendTime);
    p.PushU32(fixedId);
    p.PushU64(imsi);
}

void PCDNGetProxyListReq::unmarshal(Unpack& up) {
    uid = up.PopU64();
    requestFlag = up.PopU8();
    PopValue(up, cdnGroups);
    currentCdnProxyInfo.unmarshal(up);
    appIdByte = up.PopU8();
    clientAppId = up.PopU32();
    clientType = up.PopU32();
    zeroWord = up.PopU32();
    sendTime = up.PopU32();
    fixedId = up.PopU32();
    imsi = up.PopU64();
}

// --- replies ---

namespace {

template <class Rsp>
void PushRspTail(Pack& p, const Rsp& r) {
    p.PushU32(r.clientAppId);
    p.PushU32(r.clientType);
    p.PushU32(r.sendTime);
    p.PushU32(r.userArea);
    p.PushU32(r.videoGroupId);
    p.PushU8(r.rspByte);
    p.PushU16(r.rspShort);
    p.PushU32(r.result);
    p.PushU32(r.proxyType);
    p.PushU32(r.rspWord);
}

template <class Rsp>
void PopRspTail(Unpack& up, Rsp& r) {
    r.clientAppId = up.PopU32();
    r.clientType = up.PopU32();
    r.sendTime = up.PopU32();
    r.userArea = up.PopU32();
    r.videoGroupId = up.PopU32();
    r.rspByte = up.PopU8();
    r.rspShort = up.PopU16();
    r.result = up.PopU32();
    r.proxyType = up.PopU32();
    r.rspWord = up.PopU32();
}

}  // namespace

void PPresenterGetProxyListRsp::marshal(Pack& p) const {
    p.PushU64(uid);
    PushValue(p, allocations);
    PushRspTail(p, *this);
}

void PPresenterGetProxyListRsp::unmarshal(Unpack& up) {
    uid = up.PopU64();
    PopValue(up, allocations);
    PopRspTail(up, *this);
}

void PAudienceGetProxyListRsp::marshal(Pack& p) const {
    p.PushU64(uid);
    PushValue(p, allocationsByStream);
    PushRspTail(p, *this);
}

void PAudienceGetProxyListRsp::unmarshal(Unpack& up) {
    uid = up.PopU64();
    PopValue(up, allocationsByStream);
    PopRspTail(up, *this);
}

// --- comparison: every wire field, in wire order ---

bool SlaveProxyInfo::operator==(const SlaveProxyInfo& o) const {
    return std::tie(ip, portsA, portsB, addrMap) == std::tie(o.ip, o.portsA, o.portsB, o.addrMap);
}
bool CurrentProxyInfo::operator==(const CurrentProxyInfo& o) const {
    return proxies == o.proxies;
}
bool PresenterLiveParam::operator==(const PresenterLiveParam& o) const {
    return std::tie(kind, code, sid) == std::tie(o.kind, o.code, o.sid);
}
bool FuzzyQueryParam::operator==(const FuzzyQueryParam& o) const {
    return std::tie(flag, code1, code2, extra) == std::tie(o.flag, o.code1, o.code2, o.extra);
}
bool FuzzyQueryKey::operator==(const FuzzyQueryKey& o) const {
    return sid == o.sid && param == o.param;
}
bool CurrentCdnProxyInfo::operator==(const CurrentCdnProxyInfo& o) const {
    return proxies == o.proxies;
}
bool PPresenterGetProxyListReq::operator==(const PPresenterGetProxyListReq& o) const {
    return std::tie(uid, requestFlag, liveParams, currentProxyInfo, appIdByte, clientAppId,
                    clientType, zeroWord, sendTime, fixedId, imsi, tailByte, text1,
                    text2) == std::tie(o.uid, o.requestFlag, o.liveParams, o.currentProxyInfo,
                                       o.appIdByte, o.clientAppId, o.clientType, o.zeroWord,
                                       o.sendTime, o.fixedId, o.imsi, o.tailByte, o.text1, o.text2);
}
bool PAudienceGetProxyListReq::operator==(const PAudienceGetProxyListReq& o) const {
    return std::tie(uid, requestFlag, streamNames, fuzzyKeys, currentProxyInfo, appIdByte,
                    clientAppId, clientType, zeroWord, sendTime, fixedId, imsi, tailByte) ==
           std::tie(o.uid, o.requestFlag, o.streamNames, o.fuzzyKeys, o.currentProxyInfo,
                    o.appIdByte, o.clientAppId, o.clientType, o.zeroWord, o.sendTime, o.fixedId,
                    o.imsi, o.tailByte);
}
bool PCDNGetProxyListReq::operator==(const PCDNGetProxyListReq& o) const {
    return std::tie(uid, requestFlag, cdnGroups, currentCdnProxyInfo, appIdByte, clientAppId,
                    clientType, zeroWord, sendTime, fixedId, imsi) ==
           std::tie(o.uid, o.requestFlag, o.cdnGroups, o.currentCdnProxyInfo, o.appIdByte,
                    o.clientAppId, o.clientType, o.zeroWord, o.sendTime, o.fixedId, o.imsi);
}
bool PPresenterGetProxyListRsp::operator==(const PPresenterGetProxyListRsp& o) const {
    return std::tie(uid, allocations, clientAppId, clientType, sendTime, userArea, videoGroupId,
                    rspByte, rspShort, result, proxyType, rspWord) ==
           std::tie(o.uid, o.allocations, o.clientAppId, o.clientType, o.sendTime, o.userArea,
                    o.videoGroupId, o.rspByte, o.rspShort, o.result, o.proxyType, o.rspWord);
}
bool PAudienceGetProxyListRsp::operator==(const PAudienceGetProxyListRsp& o) const {
    return std::tie(uid, allocationsByStream, clientAppId, clientType, sendTime, userArea,
                    videoGroupId, rspByte, rspShort, result, proxyType,
                    rspWord) == std::tie(o.uid, o.allocationsByStream, o.clientAppId, o.clientType,
                                         o.sendTime, o.userArea, o.videoGroupId, o.rspByte,
                                         o.rspShort, o.result, o.proxyType, o.rspWord);
}

// --- rate codes ---

namespace {

// v above 8000000 and a multiple of 100000: v / 100000 + 1000; another
// non-zero multiple: v / 100000 + 400; anything else 0.
uint16_t BitrateCodeOfValue(uint32_t v) {
    const bool multiple = v % 100000 == 0;
    if (v > 8000000 && multiple) return static_cast<uint16_t>(v / 100000 + 1000);
    if (v == 0) return 0;
    if (multiple) return static_cast<uint16_t>(v / 100000 + 400);
    return 0;
}

}  // namespace

uint16_t BitrateCode(uint32_t codeRate) {
    return BitrateCodeOfValue(codeRate * 1000u);
}

uint16_t AltRateCode(uint32_t codeRate) {
    const uint32_t v = codeRate * 1000u;
    const bool multiple = v % 100000 == 0;
    if (v > 8000000 && multiple) return static_cast<uint16_t>(v / 100000 + 4000);
    if (v != 0 && multiple) return static_cast<uint16_t>(v / 100000 + 500);
    return 2;
}

uint16_t CdnBitrateCode(uint32_t rate) {
    return BitrateCodeOfValue(rate);
}

uint32_t ClientTypeOf(uint32_t appId) {
    switch (appId) {
        case 110:
        case 111:
            return 101;
        case 66:
        case 67:
            return 0;
        default:
            // No client type is defined for other applications; they send 0,
            // the value of the 66/67 family.
            return 0;
    }
}

// --- reply log lines ---

std::string DottedQuad(uint32_t ip) {
    // The first wire byte (the low byte) is the first octet.
    return std::to_string(ip & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) + "." +
           std::to_string((ip >> 16) & 0xFF) + "." + std::to_string((ip >> 24) & 0xFF);
}

namespace {

template <class Rsp>
std::string RspHeadLine(const char* name, const Rsp& r) {
    return std::string(name) + " uid:" + std::to_string(r.uid) +
           ", clientAppId:" + std::to_string(r.clientAppId) +
           ", clientType:" + std::to_string(r.clientType) +
           ", sendTime:" + std::to_string(r.sendTime) + ", userArea:" + std::to_string(r.userArea) +
           ", videoGroupId:" + std::to_string(r.videoGroupId) +
           ", result:" + std::to_string(r.result) + ", proxyType:" + std::to_string(r.proxyType) +
           ", ";
}

}  // namespace

std::vector<std::string> ProxyListRspLogLines(const PPresenterGetProxyListRsp& rsp) {
    std::vector<std::string> lines;
    lines.push_back(RspHeadLine("PPresenterGetProxyListRsp", rsp));
    for (const StreamAllocateInfo& a : rsp.allocations)
        lines.push_back("streamGroupId:" + a.streamGroupId.Text() + ", ");
    return lines;
}

std::vector<std::string> ProxyListRspLogLines(const PAudienceGetProxyListRsp& rsp) {
    std::vector<std::string> lines;
    lines.push_back(RspHeadLine("PAudienceGetProxyListRsp", rsp));
    for (const auto& [name, allocations] : rsp.allocationsByStream) {
        lines.push_back("streamName:" + name + ", ");
        for (const StreamAllocateInfo& a : allocations) {
            lines.push_back("streamGroupId:" + a.streamGroupId.Text() + ", videoProxyInfos size:" +
                            std::to_string(a.videoProxyInfos.size()) + " ");
            for (const SlaveProxyInfo& proxy : a.videoProxyInfos)
                lines.push_back("ip:" + DottedQuad(proxy.ip) + ", ");
        }
    }
    return lines;
}

}  // namespace tafNetMod
