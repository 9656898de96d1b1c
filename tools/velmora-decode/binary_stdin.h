// Standard input as raw bytes: on Windows the C runtime reads it in text mode
// by default, which turns CR LF into LF and stops at a 0x1A byte.
#ifndef VELMORA_TOOLS_DECODE_BINARY_STDIN_H_
#define VELMORA_TOOLS_DECODE_BINARY_STDIN_H_

namespace velmora {

// Switches standard input to binary mode; false when that failed.
bool setStdinBinary();

}  // namespace velmora

#endif  // VELMORA_TOOLS_DECODE_BINARY_STDIN_H_
