// decodeBodyToJson (and bytesFromHex) on arbitrary bytes. Neither crashes; an
// error names a place within the input and prints nothing; printed JSON
// parses, and its packet agrees with the codec's own reading of the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "body_decoder.h"
#include "codec/wup_packet.h"
#include "hex_text.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const velmora::DecodeResult<std::string> hex = velmora::bytesFromHex(input);
    Require(hex.ok ? hex.value.size() * 2 <= size : hex.error.offset < size);

    const velmora::DecodeResult<std::string> r = velmora::decodeBodyToJson(input);
    if (!r) {
        Require(r.error.offset <= size && !r.error.message.empty() && r.value.empty());
        return 0;
    }
    const nlohmann::json j = nlohmann::json::parse(r.value, nullptr, false);
    Require(!j.is_discarded() && j.is_object());

    taf::WupPacket packet;
    try {
        packet.decodePacket(input.data(), input.size());
    } catch (...) {
        std::abort();  // printed, so the packet's own reader takes it too
    }
    Require(j["iSeq"] == packet.iSeq && j["iPacketVer"] == packet.iPacketVer);
    Require(j["attributes"].size() == packet.mData.size());
    const std::string kind = j["packet"];
    Require(kind == "request" || kind == "reply" || kind == "unknown");
    return 0;
}
