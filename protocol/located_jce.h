// Reading JCE while knowing where every byte came from in the caller's input,
// so that a failure is reported with its offset in those bytes. Shared by the
// public reply decoder and the capture decoder of tools/velmora-decode.
#ifndef VELMORA_PROTOCOL_LOCATED_JCE_H_
#define VELMORA_PROTOCOL_LOCATED_JCE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "codec/jce.h"
#include "velmora/proxy_list_reply.h"

namespace velmora {

// A stretch of the input under decoding and where it starts in the input. A
// byte array sent element by element (the List form) has no stretch of its
// own: it is read into a copy, and a failure inside it is placed at the
// array's field.
struct Piece {
    std::string_view bytes;
    size_t base = 0;
    bool exact = true;  // offsets inside map one to one onto the input

    size_t at(size_t position) const { return base + (exact ? position : 0); }
};

// A failure with its place in the input.
struct LocatedFailure {
    std::string message;
    size_t offset;
};

[[noreturn]] inline void failAt(std::string message, size_t offset) {
    throw LocatedFailure{std::move(message), offset};
}

// Runs step with a reader over piece. A codec exception becomes a
// LocatedFailure named after what was being read, placed where the reader
// stopped.
template <class Step>
void readPiece(const std::string& what, const Piece& piece, Step&& step) {
    taf::JceReader r(piece.bytes.data(), static_cast<uint32_t>(piece.bytes.size()));
    try {
        step(r);
    } catch (const LocatedFailure&) {
        throw;
    } catch (const std::exception& e) {
        failAt(what + ": " + e.what(), piece.at(r.position()));
    }
}

// The packet's leading 4-byte big-endian length, which counts itself: fails
// at offset 0 unless it is there and equals size.
void checkPacketLength(const char* data, size_t size);

// The result of decode(), or the failure it threw with its place; running out
// of memory is a failure at offset 0. Never throws.
template <class T, class Decode>
DecodeResult<T> decodeLocated(Decode&& decode) {
    DecodeResult<T> result;
    try {
        result.value = decode();
        result.ok = true;
    } catch (const LocatedFailure& f) {
        result.error = {f.message, f.offset};
    } catch (const std::exception& e) {
        result.error = {e.what(), 0};
    }
    return result;
}

// Byte-array fields as pieces of the input. Keeps the copies that byte arrays
// in the List form need, for as long as it lives.
class PieceReader {
  public:
    // The byte array at tag: its own stretch of the input in the Bytes form,
    // a copy in the List form. Absent: throws as a required field.
    Piece bytesField(taf::JceReader& r, const Piece& in, uint8_t tag);

  private:
    std::deque<std::string> copies_;
};

// A map's entry count at tag (required), with the checks the codec's own map
// reader makes; the reader is left at the first key.
int32_t mapCount(taf::JceReader& r, uint8_t tag);

// Where the byte-array field at tag of the struct encoded at tag 0 of value
// sits, when its bytes equal copy (as the struct's reader took them); an
// inexact piece over copy, placed at value's start, when it cannot be placed.
Piece locateStructBytes(const Piece& value, uint8_t tag, std::string_view copy);

}  // namespace velmora

#endif  // VELMORA_PROTOCOL_LOCATED_JCE_H_
