// decodeReply on arbitrary bytes, into the launch reply (first byte even) or
// the video gateway reply (odd). It never throws; its result, request id and
// structure agree with decoding the packet field by field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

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
void Check(const char* data, size_t size) {
    T fast;
    int32_t fastSeq = -7;
    const int32_t fastRet = taf::WupPacket::decodeReply(data, size, fast, &fastSeq);

    T slow;
    int32_t slowRet = -1;
    int32_t slowSeq = -7;
    bool slowDecoded = false;
    try {
        taf::WupPacket p;
        p.decodePacket(data, size);
        int32_t ret = 0;
        p.get(std::string(), ret);
        p.get("tRsp", slow);
        slowRet = ret;
        slowSeq = p.iSeq;
        slowDecoded = true;
    } catch (const std::exception&) {
        slowRet = -1;
    }
    // A reply may carry -1 as its own code, and -7 as its own request id; a
    // failure leaves the request id untouched.
    if (fastRet != slowRet || fastSeq != slowSeq) std::abort();
    if (slowDecoded && Encoded(fast) != Encoded(slow)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    if (data[0] % 2 == 0) {
        Check<KOVA::LiveLaunchRsp>(rest, size - 1);
    } else {
        Check<KOVA::GetInfoFromVGRsp>(rest, size - 1);
    }
    return 0;
}
