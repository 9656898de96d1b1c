#ifndef VELMORA_CLIENT_USER_AGENT_H_
#define VELMORA_CLIENT_USER_AGENT_H_

#include <string>

// The host application's version as the platform knows it: always "1.0.0".
std::string hostVersion();

// "vexar_exe&" + host version + "&official": the "Kv-Ua" header.
std::string buildUserAgent();

#endif  // VELMORA_CLIENT_USER_AGENT_H_
