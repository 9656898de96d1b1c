#include "netmod/marshal.h"

#include <cstdlib>
#include <cstring>

namespace tafNetMod {

std::atomic<uint64_t> BlockBuffer::s_blocks_in_use{0};
std::atomic<uint64_t> BlockBuffer::s_peak_blocks{0};

namespace {

// One block freed by a buffer of one block, kept for the next buffer that
// needs one. Requests are built one after another on a host's thread, each
// in a buffer of one block; a 4096-byte malloc there first has glibc merge
// every small chunk freed since (malloc_consolidate), chunks that other
// threads free in numbers, which can take a hundred microseconds and more.
std::atomic<char*> s_spare_block{nullptr};

}  // namespace

BlockBuffer::~BlockBuffer() {
    char* none = nullptr;
    if (capacity_ == 1 && s_spare_block.compare_exchange_strong(none, data_)) data_ = nullptr;
    std::free(data_);
    s_blocks_in_use.fetch_sub(capacity_, std::memory_order_relaxed);
}

bool BlockBuffer::Reserve(size_t n) {
    if (n == 0) return true;
    const size_t free_space = capacity_ * kBlockSize - size_;
    if (free_space >= n) return true;
    const size_t missing = n - free_space;
    // Checked before adding, so that a huge n cannot wrap the block count.
    if (missing > kMaxBlocks * kBlockSize) return false;
    const size_t new_capacity = capacity_ + (missing + kBlockSize - 1) / kBlockSize;
    if (new_capacity > kMaxBlocks) return false;
    char* storage = new_capacity == 1 ? s_spare_block.exchange(nullptr) : nullptr;
    if (storage == nullptr) storage = static_cast<char*>(std::malloc(new_capacity * kBlockSize));
    if (storage == nullptr) return false;
    if (size_ != 0) std::memcpy(storage, data_, size_);
    std::free(data_);
    data_ = storage;
    const size_t added = new_capacity - capacity_;
    capacity_ = new_capacity;

    const uint64_t in_use = s_blocks_in_use.fetch_add(added, std::memory_order_relaxed) + added;
    uint64_t peak = s_peak_blocks.load(std::memory_order_relaxed);
    while (peak < in_use &&
           !s_peak_blocks.compare_exchange_weak(peak, in_use, std::memory_order_relaxed)) {
    }
    return true;
}

bool BlockBuffer::Append(const void* bytes, size_t n) {
    if (!Reserve(n)) return false;
    if (n != 0) std::memcpy(data_ + size_, bytes, n);
    size_ += n;
    return true;
}

bool BlockBuffer::ReplaceAtStart(const void* four_bytes) {
    if (size_ <= 4) {
        size_ = 0;
        return Append(four_bytes, 4);
    }
    std::memcpy(data_, four_bytes, 4);
    return true;
}

void Pack::PutLittleEndian(uint64_t v, size_t width) {
    unsigned char bytes[8];
    for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    if (!buffer_.Append(bytes, width)) error_ = true;
}

void Pack::PushString(std::string_view s) {
    if (s.size() > 0xFFFF) {
        error_ = true;
        PushU16(0);
        return;
    }
    PushU16(static_cast<uint16_t>(s.size()));
    if (!buffer_.Append(s.data(), s.size())) error_ = true;
}

void Pack::ReplaceLength(uint32_t length) {
    unsigned char bytes[4];
    for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(length >> (8 * i));
    if (!buffer_.ReplaceAtStart(bytes)) error_ = true;
}

uint64_t Unpack::GetLittleEndian(size_t width) {
    if (remaining_ < width) {
        error_ = true;
        return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(ptr_[i]) << (8 * i);
    ptr_ += width;
    remaining_ -= width;
    return v;
}

std::string Unpack::PopString() {
    size_t count = PopU16();
    if (remaining_ < count) {
        error_ = true;
        count = remaining_;
    }
    std::string s(reinterpret_cast<const char*>(ptr_), count);
    ptr_ += count;
    remaining_ -= count;
    return s;
}

std::ostream& Marshallable::trace(std::ostream& os) const {
    return os << "trace Marshallable [ not immplement ]";
}

std::string PackMessage(const Marshallable& msg, uint32_t uri, bool* write_error) {
    BlockBuffer buffer;
    Pack p(buffer);
    p.PushU32(0);
    p.PushU32(uri);
    p.PushU16(200);
    msg.marshal(p);
    p.ReplaceLength(static_cast<uint32_t>(buffer.size() - p.start()));
    if (write_error != nullptr) *write_error = p.error();
    if (buffer.size() <= p.start()) return std::string();
    return std::string(buffer.data() + p.start(), buffer.size() - p.start());
}

uint32_t UnpackMessage(std::string_view bytes, Marshallable& msg, uint16_t& result_code,
                       bool* read_error) {
    Unpack up(bytes.data(), bytes.size());
    const uint32_t length = up.PopU32();
    up.PopU32();  // the URI: the caller chose the message type by it
    result_code = up.PopU16();
    msg.unmarshal(up);
    if (read_error != nullptr) *read_error = up.error();
    return length;
}

uint32_t FrameUri(std::string_view bytes) {
    if (bytes.size() < 8) return 0;
    Unpack up(bytes.data() + 4, 4);
    return up.PopU32();
}

}  // namespace tafNetMod
