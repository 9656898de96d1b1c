// Compiled with VELMORA_NO_STD_STRING and -nostdinc++: the public header must
// need nothing of the C++ library here, and the placeholders of slots 3 and 6
// must keep slots 7 and 8 where the library has them.
#include "client/no_std_string_host.h"

#include "velmora/velmora.h"

void requestThroughTextSlots(IVelmora* client) {
    VpListRecord r;
    r.isAnchor = true;
    r.appId = 66;
    r.codeRate = 2000;
    r.myUid = 31;
    r.streamName = "abc";
    r.streamNameLen = 2;
    r.presenterText1 = "p1";
    r.presenterText1Len = 2;
    r.presenterText2 = "p2";
    r.presenterText2Len = 2;
    velmoraText(client)->requestKovaVpListRecord(&r);
    velmoraText(client)->reqAudienceP2PVPListText("stream-y", 8, 2000000, 78);
}
