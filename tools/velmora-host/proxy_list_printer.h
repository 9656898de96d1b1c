// Prints a video proxy-list reply the way a host reads it: the WUP reply
// packet, its GetInfoFromVGRsp, and the inner proxy list per stream and group.
#ifndef VELMORA_TOOLS_PROXY_LIST_PRINTER_H_
#define VELMORA_TOOLS_PROXY_LIST_PRINTER_H_

#include <cstdint>
#include <ostream>

void printProxyListReply(std::ostream& out, const char* body, uint32_t bodyLen);

#endif  // VELMORA_TOOLS_PROXY_LIST_PRINTER_H_
