/*
 * Helpers for reading JCE with each position tied to an offset in the caller's bytes. There is a
 * check of the self-counting length prefix, and byte-array fields come back as Pieces that view
 * the input or point into copies the PieceReader keeps. A struct's byte field can also be placed
 * back in the input after the struct was decoded whole.
 */
#include "protocol/located_jce.h"

namespace velmora {

void checkPacketLength(const char* data, size_t size) {
    if (size < 4) {
        failAt("packet length too short: expected the 4-byte length, got " + std::to_string(size) +
                   " bytes",
               0);
    }
    // Each byte is widened before shifting, so a first byte of 0x80 or more cannot overflow int;
    // 00 00 01 2C gives 300, which must equal size.
    const auto byte = [data](size_t i) { return static_cast<unsigned char>(data[i]); };
    const uint64_t declared = uint64_t{byte(0)} << 24 | uint64_t{byte(1)} << 16 |
                              uint64_t{byte(2)} << 8 | uint64_t{byte(3)};
    if (declared != size) {
        failAt("packet length " + std::to_string(declared) + " does not match the " +
                   std::to_string(size) + " bytes given",
               0);
    }
}

Piece PieceReader::bytesField(taf::JceReader& r, const Piece& in, uint8_t tag) {
    // A copy of r does the search and peek, so r is not moved unless the field turns out to be in
    // the Bytes form.
    taf::JceReader probe = r;
    if (probe.seekTag(tag)) {
        taf::JceHead h;
        probe.peekHead(h);
        if (h.type == taf::JceType::Bytes) {
            std::string_view v;
            r.readBytesView(v, tag, true);
            // The view's offset is its distance from the start of in, e.g. 12 bytes into an exact
            // Piece based at 4 gives 16.
            return {v, in.at(static_cast<size_t>(v.data() - in.bytes.data())), in.exact};
        }
    }
    const size_t field = in.at(probe.position());
    taf::JceBytes copy;
    r.read(copy, tag, true);
    // A deque keeps earlier strings in place as new ones are added, so Pieces already returned
    // stay valid.
    copies_.emplace_back(copy.begin(), copy.end());
    return {copies_.back(), field, false};
}

int32_t mapCount(taf::JceReader& r, uint8_t tag) {
    int32_t n = 0;
    r.readMapSize(n, tag, true);
    return n;
}

Piece locateStructBytes(const Piece& value, uint8_t tag, std::string_view copy) {
    // Any step that fails to find the same bytes falls back to this Piece, pinned at value's
    // start.
    const Piece inexact{copy, value.base, false};
    if (!value.exact) return inexact;
    try {
        taf::JceReader r(value.bytes.data(), static_cast<uint32_t>(value.bytes.size()));
        taf::JceHead h;
        if (!r.seekTag(0)) return inexact;
        r.readHead(h);
        if (h.type != taf::JceType::StructOpen || !r.seekTag(tag)) return inexact;
        r.peekHead(h);
        std::string_view v;
        if (h.type != taf::JceType::Bytes || !r.readBytesView(v, tag, true) || v != copy) {
            return inexact;
        }
        return {v, value.at(static_cast<size_t>(v.data() - value.bytes.data())), true};
    } catch (const std::exception&) {
        return inexact;
    }
}

}  // namespace velmora
