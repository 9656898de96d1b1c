// The reader on every KOVA structure. The first byte picks the structure
// (low bits) and whether the bytes are a struct at tag 0 or bare fields
// (bit 3). A structure that reads encodes and reads back to the same bytes;
// the sizing pass counts exactly those bytes, and the one-step request
// encoder gives the packet that put and encodePacket give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/jce.h"
#include "codec/wup_packet.h"
#include "messages/kova.h"

namespace {

template <class T>
std::string Encoded(const T& v) {
    taf::JceWriter w;
    w.write(v, 0);
    return std::string(w.data(), w.size());
}

template <class T>
void Check(const char* data, size_t size, bool bare) {
    T v;
    taf::JceReader r(data, static_cast<uint32_t>(size));
    try {
        if (bare) {
            v.readFrom(r);
        } else {
            r.read(v, 0, true);
        }
    } catch (const taf::JceDecodeException&) {
        return;
    }
    const std::string once = Encoded(v);
    T back;
    taf::JceReader again(once.data(), static_cast<uint32_t>(once.size()));
    again.read(back, 0, true);
    if (Encoded(back) != once) std::abort();

    taf::JceSizer sizer;
    sizer.write(v, 0);
    if (sizer.size() != once.size()) std::abort();
    if constexpr (requires { T::typeName(); }) {
        taf::WupPacket packet;
        packet.ServantName = "servant";
        packet.FuncName = "func";
        packet.iSeq = 7;
        packet.put("tReq", v);
        std::string expected;
        packet.encodePacket(expected);
        std::string direct;
        taf::WupPacket::encodeRequest("servant", "func", 7, v, direct);
        if (direct != expected) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;
    const bool bare = (data[0] & 0x08) != 0;
    switch (data[0] & 0x07) {
        case 0:
            Check<KOVA::LiveLaunchRsp>(rest, n, bare);
            break;
        case 1:
            Check<KOVA::LiveProxyEntry>(rest, n, bare);
            break;
        case 2:
            Check<KOVA::GetInfoFromVGRsp>(rest, n, bare);
            break;
        case 3:
            Check<KOVA::GetInfoFromCdnVGReq>(rest, n, bare);
            break;
        case 4:
            Check<KOVA::LiveLaunchReq>(rest, n, bare);
            break;
        case 5:
            Check<KOVA::GetInfoFromVGReq>(rest, n, bare);
            break;
        default:
            Check<KOVA::MetricDetailSet>(rest, n, bare);
            break;
    }
    return 0;
}
