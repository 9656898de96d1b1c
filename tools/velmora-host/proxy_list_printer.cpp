#include "proxy_list_printer.h"

#include <string>
#include <string_view>
#include <vector>

#include "codec/wup_packet.h"
#include "messages/kova.h"
#include "netmod/proxy_list.h"

namespace {

void printAllocation(std::ostream& out, const tafNetMod::StreamAllocateInfo& a) {
    out << "    group " << a.streamGroupId.Text() << ": " << a.videoProxyInfos.size()
        << " proxies\n";
    for (const tafNetMod::SlaveProxyInfo& p : a.videoProxyInfos) {
        out << "      " << tafNetMod::DottedQuad(p.ip) << ":";
        const std::vector<uint16_t>& ports = p.portsA.empty() ? p.portsB : p.portsA;
        for (size_t i = 0; i < ports.size(); ++i) out << (i ? "," : "") << ports[i];
        out << "\n";
    }
}

}  // namespace

void printProxyListReply(std::ostream& out, const char* body, uint32_t bodyLen) {
    KOVA::GetInfoFromVGRsp rsp;
    int32_t seq = 0;
    int32_t ret = taf::WupPacket::decodeReply(body, bodyLen, rsp, &seq);
    if (ret == -1) {
        out << "  (reply packet does not decode)\n";
        return;
    }
    out << "  return " << ret << ", uid " << rsp.lUid << ", server " << rsp.ServerId
        << ", protocol " << rsp.sProtoName << ", " << rsp.sMsg.size() << " byte inner reply\n";
    const std::string_view inner(rsp.sMsg.data(), rsp.sMsg.size());
    uint16_t code = 0;
    switch (tafNetMod::FrameUri(inner)) {
        case tafNetMod::kUriPresenterProxyListRsp: {
            tafNetMod::PPresenterGetProxyListRsp msg;
            tafNetMod::UnpackMessage(inner, msg, code);
            out << "  presenter proxy list, uid " << msg.uid << "\n";
            for (const auto& a : msg.allocations) printAllocation(out, a);
            break;
        }
        case tafNetMod::kUriAudienceProxyListRsp: {
            tafNetMod::PAudienceGetProxyListRsp msg;
            tafNetMod::UnpackMessage(inner, msg, code);
            out << "  audience proxy list, uid " << msg.uid << "\n";
            for (const auto& [stream, allocations] : msg.allocationsByStream) {
                out << "  stream \"" << stream << "\"\n";
                for (const auto& a : allocations) printAllocation(out, a);
            }
            break;
        }
        default:
            out << "  (inner reply of unknown kind)\n";
    }
}
