// decodeProxyListReply on arbitrary bytes. It never crashes; an error names a
// place within the bytes; a reply that decodes agrees with the client's own
// reading of it (decodeReply, then UnpackMessage of sMsg).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/wup_packet.h"
#include "messages/kova.h"
#include "netmod/proxy_list.h"
#include "velmora/proxy_list_reply.h"

namespace {

// abort() makes the fuzzer report the input as a crash.
void Require(bool condition) {
    if (!condition) std::abort();
}

// Compares group by group and proxy by proxy in order; addrMap is compared only by size.
void CheckAllocations(const std::vector<velmora::StreamAllocation>& got,
                      const std::vector<tafNetMod::StreamAllocateInfo>& want) {
    Require(got.size() == want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        Require(got[i].streamGroupId.text == want[i].streamGroupId.Text());
        Require(got[i].streamGroupId.id64 == want[i].streamGroupId.id64);
        Require(got[i].extra == want[i].extra);
        Require(got[i].videoProxyInfos.size() == want[i].videoProxyInfos.size());
        for (size_t j = 0; j < got[i].videoProxyInfos.size(); ++j) {
            const velmora::Proxy& p = got[i].videoProxyInfos[j];
            const tafNetMod::SlaveProxyInfo& q = want[i].videoProxyInfos[j];
            Require(p.ip == tafNetMod::DottedQuad(q.ip));
            Require(p.portsA == q.portsA && p.portsB == q.portsB);
            Require(p.addrMap.size() == q.addrMap.size());
        }
    }
}

template <class Rsp>
void CheckHead(const velmora::ProxyListReply& got, const Rsp& want) {
    Require(got.uid == want.uid && got.clientAppId == want.clientAppId &&
            got.clientType == want.clientType && got.sendTime == want.sendTime &&
            got.userArea == want.userArea && got.videoGroupId == want.videoGroupId &&
            got.result == want.result && got.proxyType == want.proxyType);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const auto r = velmora::decodeProxyListReply(bytes, size);
    // A rejected input must still name a place inside it and give a message.
    if (!r) {
        Require(r.error.offset <= size && !r.error.message.empty());
        return 0;
    }
    const velmora::ProxyListReply& v = r.value;

    // decodeReply leaves the request id untouched when it fails, and any value
    // can be a packet's own request id: two runs from different starting
    // values agree exactly when it decoded.
    KOVA::GetInfoFromVGRsp rsp, again;
    // The starting values differ, so after both calls they are equal only if decodeReply wrote the
    // packet's request id both times.
    int32_t seq = 0, seqAgain = 1;
    const int32_t ret = taf::WupPacket::decodeReply(bytes, size, rsp, &seq);
    taf::WupPacket::decodeReply(bytes, size, again, &seqAgain);
    // Here decodeReply failed while decodeProxyListReply succeeded, which the decoder allows only
    // by returning early with the default head.
    if (seq != seqAgain) {
        // Only a failed call may come without its result.
        Require(v.returnCode != 0 && v.kind == velmora::ProxyListKind::kNone && v.lUid == 0 &&
                v.sProtoName.empty());
        return 0;
    }
    // Both readings must agree on the return code, the request id and the result's fields.
    Require(ret == v.returnCode && seq == v.requestId);
    Require(rsp.lUid == v.lUid && rsp.ServerId == v.ServerId && rsp.iUri == v.iUri &&
            rsp.sProtoName == v.sProtoName);

    const std::string_view msg(rsp.sMsg.data(), rsp.sMsg.size());
    uint16_t code = 0;
    // The inner list is dispatched by the same URI function the decoder uses, and each kind is
    // unpacked again for comparison.
    switch (tafNetMod::FrameUri(msg)) {
        case tafNetMod::kUriPresenterProxyListRsp: {
            Require(v.kind == velmora::ProxyListKind::kPresenter && v.streams.size() == 1);
            tafNetMod::PPresenterGetProxyListRsp want;
            tafNetMod::UnpackMessage(msg, want, code);
            CheckHead(v, want);
            CheckAllocations(v.streams[0].allocations, want.allocations);
            break;
        }
        case tafNetMod::kUriAudienceProxyListRsp: {
            Require(v.kind == velmora::ProxyListKind::kAudience);
            tafNetMod::PAudienceGetProxyListRsp want;
            tafNetMod::UnpackMessage(msg, want, code);
            CheckHead(v, want);
            Require(v.streams.size() == want.allocationsByStream.size());
            // Streams are matched by index, in the order the map iterates, which is the order the
            // decoder pushed them.
            size_t i = 0;
            for (const auto& [name, allocations] : want.allocationsByStream) {
                Require(v.streams[i].streamName == name);
                CheckAllocations(v.streams[i++].allocations, allocations);
            }
            break;
        }
        default:
            // An unknown URI leaves the reply with no streams and a zero uid.
            Require(v.kind == velmora::ProxyListKind::kNone && v.streams.empty() && v.uid == 0);
    }
    return 0;
}
