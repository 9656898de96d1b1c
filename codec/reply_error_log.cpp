// The client's reply decoding reports a failed reply in the process log. It
// lives apart from wup_packet.cpp so that the codec itself needs no logger:
// velmora::protocol, which hosts link, carries the codec without it.
#include "codec/wup_packet.h"
#include "common/logger.h"

namespace taf {

void WupPacket::logReplyError() noexcept {
    try {
        common::log_line(common::kLogError) << "  error! ";
    } catch (...) {
        // Nothing more can be reported.
    }
}

}  // namespace taf
