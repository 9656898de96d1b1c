// A host's code that sees the public header without the C++ library: the
// file behind this header is compiled with VELMORA_NO_STD_STRING and without
// the C++ library's headers, as a host built with another compiler and C++
// library would see the client.
#ifndef VELMORA_CLIENT_NO_STD_STRING_HOST_H_
#define VELMORA_CLIENT_NO_STD_STRING_HOST_H_

class IVelmora;

// Asks for a presenter proxy list (uid 31, stream "ab", texts "p1" and "p2")
// and a P2P proxy list (stream "stream-y", rate 2000000, uid 78) through the
// text-typed slots 7 and 8.
void requestThroughTextSlots(IVelmora* client);

#endif  // VELMORA_CLIENT_NO_STD_STRING_HOST_H_
