/*
 * Decodes a proxy-list reply with velmora::decodeProxyListReply and prints its return code, uid,
 * server and protocol, then each stream's allocations with their proxies and ports. A body that
 * does not decode prints the failing byte offset and message instead. printAllocation prints one
 * group: its proxy count, then each proxy on its own line.
 */
#include "proxy_list_printer.h"

#include <vector>

#include "velmora/proxy_list_reply.h"

namespace {

void printAllocation(std::ostream& out, const velmora::StreamAllocation& a) {
    out << "    group " << a.streamGroupId.text << ": " << a.videoProxyInfos.size() << " proxies\n";
    for (const velmora::Proxy& p : a.videoProxyInfos) {
        out << "      " << p.ip << ":";
        // A proxy's portsA are printed unless that list is empty, in which case portsB is printed.
        const std::vector<uint16_t>& ports = p.portsA.empty() ? p.portsB : p.portsA;
        for (size_t i = 0; i < ports.size(); ++i) out << (i ? "," : "") << ports[i];
        out << "\n";
    }
}

}  // namespace

void printProxyListReply(std::ostream& out, const char* body, uint32_t bodyLen) {
    const auto decoded = velmora::decodeProxyListReply(body, bodyLen);
    // The decode result tests false on failure, and its error then holds the offset and message.
    if (!decoded) {
        out << "  (reply does not decode at byte " << decoded.error.offset << ": "
            << decoded.error.message << ")\n";
        return;
    }
    const velmora::ProxyListReply& r = decoded.value;
    out << "  return " << r.returnCode << ", uid " << r.lUid << ", server " << r.ServerId
        << ", protocol " << r.sProtoName << "\n";
    switch (r.kind) {
        case velmora::ProxyListKind::kPresenter:
            out << "  presenter proxy list, uid " << r.uid << "\n";
            // Presenter replies print their allocations without stream names; the audience case
            // also prints each stream's name.
            for (const auto& stream : r.streams)
                for (const auto& a : stream.allocations) printAllocation(out, a);
            break;
        case velmora::ProxyListKind::kAudience:
            out << "  audience proxy list, uid " << r.uid << "\n";
            for (const auto& stream : r.streams) {
                out << "  stream \"" << stream.streamName << "\"\n";
                for (const auto& a : stream.allocations) printAllocation(out, a);
            }
            break;
        case velmora::ProxyListKind::kNone:
            out << "  (no proxy list)\n";
    }
}
