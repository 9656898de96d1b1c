// Prints a video proxy-list reply the way a host reads it, with the public
// decoder: the return code, the gateway's reply and the proxy list per stream
// and group.
#ifndef VELMORA_TOOLS_PROXY_LIST_PRINTER_H_
#define VELMORA_TOOLS_PROXY_LIST_PRINTER_H_

#include <cstdint>
#include <ostream>

void printProxyListReply(std::ostream& out, const char* body, uint32_t bodyLen);

#endif  // VELMORA_TOOLS_PROXY_LIST_PRINTER_H_
