// decodePacket on arbitrary bytes: it decodes or throws std::runtime_error
// (the JCE decode errors included). A packet that decodes encodes again and
// decodes to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "codec/wup_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    taf::WupPacket packet;
    try {
        packet.decodePacket(reinterpret_cast<const char*>(data), size);
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (packet.ServantName.empty() || packet.FuncName.empty()) return 0;
    std::string again;
    packet.encodePacket(again);
    taf::WupPacket back;
    back.decodePacket(again);
    if (back.iPacketVer != packet.iPacketVer || back.cPacketKind != packet.cPacketKind ||
        back.iMsgKind != packet.iMsgKind || back.iSeq != packet.iSeq ||
        back.ServantName != packet.ServantName || back.FuncName != packet.FuncName ||
        back.iTimeout != packet.iTimeout || back.mContext != packet.mContext ||
        back.mStatus != packet.mStatus || back.mData != packet.mData) {
        std::abort();
    }
    return 0;
}
