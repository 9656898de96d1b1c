// Decodes arbitrary bytes as each proxy-list message. The first byte picks the
// message type (the two replies, the three requests); the rest is the frame.
// Whatever decodes must encode and decode back to the same message, and the
// reply log lines must be producible.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "netmod/proxy_list.h"

namespace {

using namespace tafNetMod;

template <class Msg>
void RoundTrip(std::string_view frame, uint32_t uri) {
    Msg first;
    uint16_t code = 0;
    UnpackMessage(frame, first, code);
    bool write_error = true;
    const std::string encoded = PackMessage(first, uri, &write_error);
    if (write_error) std::abort();
    Msg second;
    bool read_error = true;
    UnpackMessage(encoded, second, code, &read_error);
    if (read_error || !(second == first) || code != 200) std::abort();
    if (PackMessage(second, uri) != encoded) std::abort();
}

template <class Rsp>
void Reply(std::string_view frame, uint32_t uri) {
    RoundTrip<Rsp>(frame, uri);
    Rsp rsp;
    uint16_t code = 0;
    UnpackMessage(frame, rsp, code);
    size_t total = 0;
    for (const std::string& line : ProxyListRspLogLines(rsp)) total += line.size();
    if (total == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view frame(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0:
            Reply<PPresenterGetProxyListRsp>(frame, kUriPresenterProxyListRsp);
            break;
        case 1:
            Reply<PAudienceGetProxyListRsp>(frame, kUriAudienceProxyListRsp);
            break;
        case 2:
            RoundTrip<PPresenterGetProxyListReq>(frame, kUriPresenterProxyListReq);
            break;
        case 3:
            RoundTrip<PAudienceGetProxyListReq>(frame, kUriAudienceProxyListReq);
            break;
        default:
            RoundTrip<PCDNGetProxyListReq>(frame, kUriCdnProxyListReq);
            break;
    }
    return 0;
}
