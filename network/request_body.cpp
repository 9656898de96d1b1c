/*
 * Hands a request body to the connection in pieces, from caller-owned memory or from a file read
 * from a begin position on. A file body needs Open first, which sets total_ and the read position.
 * Next advances sent_, and Rewind moves sent_ and the file position back together.
 */
#include "network/request_body.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace tools::network {

RequestBody::RequestBody(const uint8_t* data, uint64_t length, const Observer& observer)
    : data_(data), total_(length), observer_(observer) {}

RequestBody::RequestBody(const std::string& pathUtf8, uint64_t beginPos, const Observer& observer)
    : path_(pathUtf8), beginPos_(beginPos), observer_(observer) {}

bool RequestBody::Open(TransportFailure* failure) {
    // A memory body has nothing to open; its total came with the constructor.
    if (data_ != nullptr) return true;
    // As UTF-8, which std::filesystem reads the same way on every platform.
    file_.setFileName(std::filesystem::path(std::u8string(path_.begin(), path_.end())));
    if (!file_.open(QmAbstractFileEngine::Read)) {
        failure->step = TransportStep::kFileOpen;
        return false;
    }
    const uint64_t size = file_.size();
    // A begin position past the end fails with both sizes: a 100-byte file read from 150 gives
    // count 100, of 150. An equal position is allowed and leaves an empty body.
    if (size < beginPos_) {
        failure->step = TransportStep::kFileSize;
        failure->count = size;
        failure->of = beginPos_;
        file_.close();
        return false;
    }
    file_.seek(beginPos_);
    total_ = static_cast<uint32_t>(size - beginPos_);
    return true;
}

size_t RequestBody::Next(uint8_t* into, size_t room) {
    if (sent_ >= total_ || failed_) return 0;
    // Example: a total of 2500 with 2048 sent gives min(452, 1024) = 452, which room may cap
    // further.
    size_t piece = static_cast<size_t>(std::min<uint64_t>(total_ - sent_, kBodyPieceSize));
    piece = std::min(piece, room);
    if (data_ != nullptr) {
        std::memcpy(into, data_ + sent_, piece);
    } else {
        piece = static_cast<size_t>(file_.read(into, piece));
        // A short read is kept as a smaller piece; only a read of zero bytes marks the body
        // failed.
        if (piece == 0) {
            failed_ = true;
            return 0;
        }
    }
    if (observer_) observer_(static_cast<uint32_t>(piece));
    sent_ += piece;
    return piece;
}

const uint8_t* RequestBody::OnePiece() const {
    return data_ != nullptr && total_ > 0 && total_ <= kBodyPieceSize ? data_ : nullptr;
}

void RequestBody::SentWhole() {
    if (observer_) observer_(static_cast<uint32_t>(total_));
    sent_ = total_;
}

bool RequestBody::Rewind(uint64_t offset) {
    if (offset > total_) return false;
    if (data_ == nullptr && !file_.seek(beginPos_ + offset)) return false;
    sent_ = offset;
    failed_ = false;
    return true;
}

}  // namespace tools::network
