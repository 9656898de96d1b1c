// Turns one captured HTTP body of the platform's gateway traffic (a framed WUP
// packet, request or reply) into readable JSON: the packet's header fields,
// and every attribute decoded as its service structure, with the proxy-list
// message inside the video-gateway structures decoded too.
//
// A packet is a request when its attribute map holds "tReq" and neither the
// return code (the empty name) nor "tRsp"; a reply when it holds the return
// code or "tRsp" and not "tReq"; anything else is shown as "unknown". The
// packet's own kind fields cannot tell: cPacketKind and iMsgKind are 0 both
// ways.
#ifndef VELMORA_TOOLS_DECODE_BODY_DECODER_H_
#define VELMORA_TOOLS_DECODE_BODY_DECODER_H_

#include <string>
#include <string_view>

#include "velmora/proxy_list_reply.h"

namespace velmora {

// The JSON text (indented, ending in a newline), or why the body does not
// decode: what was expected and the offset into body where decoding stopped.
// Never throws for any bytes; keeps nothing.
DecodeResult<std::string> decodeBodyToJson(std::string_view body);

}  // namespace velmora

#endif  // VELMORA_TOOLS_DECODE_BODY_DECODER_H_
