// Captured bodies pasted as hex: pairs of hex digits (either case), with any
// whitespace between and around them.
#ifndef VELMORA_TOOLS_DECODE_HEX_TEXT_H_
#define VELMORA_TOOLS_DECODE_HEX_TEXT_H_

#include <string>
#include <string_view>

#include "velmora/proxy_list_reply.h"

namespace velmora {

// The bytes the text spells, or the offset into text of the first character
// that is neither a hex digit nor whitespace, or of a last digit left without
// its pair.
DecodeResult<std::string> bytesFromHex(std::string_view text);

}  // namespace velmora

#endif  // VELMORA_TOOLS_DECODE_HEX_TEXT_H_
