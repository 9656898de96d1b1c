#ifndef VELMORA_TOOLS_GATEWAY_CONFIG_JSON_H_
#define VELMORA_TOOLS_GATEWAY_CONFIG_JSON_H_

#include <string>

#include "gateway_service.h"

// Reads the proxy lists the gateway answers with:
//
// {
//   "launch":  [ {"type": 1, "proxies": ["192.0.2.10:4001"]} ],
//   "streams": [ {"name": "*", "group": 1001,
//                 "proxies": [ {"ip": "192.0.2.10", "ports": [80, 443]} ]} ]
// }
//
// A stream named "*" serves every stream that has no entry of its own.
bool loadGatewayConfig(const std::string& path, GatewayConfig* config, std::string* error);

#endif  // VELMORA_TOOLS_GATEWAY_CONFIG_JSON_H_
