// The body of a request, handed to the connection in pieces: bytes in
// memory, or the upload file's from a begin position on.
#ifndef VELMORA_NETWORK_REQUEST_BODY_H_
#define VELMORA_NETWORK_REQUEST_BODY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/file_engine.h"
#include "network/transport_failure.h"

namespace tools::network {

// Request bodies are written in pieces of at most this many bytes.
constexpr uint32_t kBodyPieceSize = 1024;

class RequestBody {
  public:
    // Sees the size of every piece handed to the connection (tests).
    using Observer = std::function<void(uint32_t)>;

    // `length` bytes at `data`, which outlive the body.
    RequestBody(const uint8_t* data, uint64_t length, const Observer& observer);
    // The file at `pathUtf8` from `beginPos` on (its length as 32 bits: the
    // announced total is one). Check Open before anything else.
    RequestBody(const std::string& pathUtf8, uint64_t beginPos, const Observer& observer);
    RequestBody(const RequestBody&) = delete;
    RequestBody& operator=(const RequestBody&) = delete;

    // The file opened and moved to its begin position; false with the
    // failure (kFileOpen, kFileSize) set when it could not be.
    bool Open(TransportFailure* failure);

    uint64_t total() const { return total_; }
    uint64_t sent() const { return sent_; }
    // The next piece, at most kBodyPieceSize and `room` bytes, copied to
    // `into`; 0 once all is sent, or when the file ended early or could not
    // be read (then failed()).
    size_t Next(uint8_t* into, size_t room);
    // A memory body of one piece: its bytes, handed to the connection whole
    // with the head, which counts as sending it (Sent); null for any other.
    const uint8_t* OnePiece() const;
    void SentWhole();
    // Back to `offset` bytes from the start, to send it again on another
    // connection; false when it cannot be.
    bool Rewind(uint64_t offset);
    // The file ended early or could not be read: stop rather than spin.
    bool failed() const { return failed_; }

  private:
    const uint8_t* data_ = nullptr;  // null: the file
    QmFileEngine file_;
    std::string path_;
    uint64_t beginPos_ = 0;
    uint64_t total_ = 0;
    uint64_t sent_ = 0;
    bool failed_ = false;
    const Observer& observer_;
};

}  // namespace tools::network

#endif  // VELMORA_NETWORK_REQUEST_BODY_H_
