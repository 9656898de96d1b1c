// The client's reading of reply packets: the codec's decodeReply, and the
// log line of a reply that does not decode. The codec itself writes no log
// (velmora::protocol, which hosts compile, carries it without a logger).
#ifndef VELMORA_CLIENT_REPLY_ERROR_LOG_H_
#define VELMORA_CLIENT_REPLY_ERROR_LOG_H_

#include <cstdint>
#include <vector>

#include "codec/wup_packet.h"

// Writes the failure line of a reply that does not decode: "  error! " at
// level 4.
void logReplyError() noexcept;

// taf::WupPacket::decodeReply, which gives -1 when the reply does not
// decode, with the failure line in that case.
template <class T>
int32_t decodeReplyLogged(const std::vector<char>& bytes, T& reply, int32_t* seqOut = nullptr) {
    int32_t ret = 0;
    if (taf::WupPacket::tryDecodeReply(bytes.data(), bytes.size(), reply, ret, seqOut)) return ret;
    logReplyError();
    return -1;
}

#endif  // VELMORA_CLIENT_REPLY_ERROR_LOG_H_
