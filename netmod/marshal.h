// Little-endian marshalling of the proxy-list messages that travel inside the
// video-gateway service messages: a growable block buffer, a writer, a reader,
// the base of every marshallable message and the message frame
// (length, URI, result code, body).
//
// Wire rules: integers are little-endian and unsigned, nothing is padded;
// a bool is one byte; a string is a u16 byte count and the bytes; a vector is
// a u32 element count and the elements; a map is a u32 entry count and, in key
// order, each key followed by its value; a nested message is written inline.
//
// Nothing here throws or logs. The writer sets its error flag and drops what
// it cannot write; the reader sets its error flag and yields zero values when
// the data runs out.
#ifndef VELMORA_NETMOD_MARSHAL_H_
#define VELMORA_NETMOD_MARSHAL_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tafNetMod {

// Storage grown by whole blocks of 4096 bytes, at most 65536 blocks (256 MiB),
// obtained from the C heap.
class BlockBuffer {
  public:
    static constexpr size_t kBlockSize = 4096;
    static constexpr size_t kMaxBlocks = 65536;

    BlockBuffer() = default;
    virtual ~BlockBuffer();
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;

    // Makes room for n more bytes. False when that would pass the block limit
    // or the heap cannot supply it; the buffer is then unchanged.
    bool Reserve(size_t n);
    // Reserves, then copies the bytes to the end.
    bool Append(const void* bytes, size_t n);
    // Overwrites the first 4 bytes; an empty buffer (or one of at most 4 bytes)
    // gets them appended instead.
    bool ReplaceAtStart(const void* four_bytes);

    const char* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity_blocks() const { return capacity_; }

    // Blocks held by all buffers of the process now, and the most ever held.
    static uint64_t BlocksInUse() { return s_blocks_in_use.load(std::memory_order_relaxed); }
    static uint64_t PeakBlocks() { return s_peak_blocks.load(std::memory_order_relaxed); }

  private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;  // in blocks

    // Buffers are built on any host thread at once: the counters are atomic.
    static std::atomic<uint64_t> s_blocks_in_use;
    static std::atomic<uint64_t> s_peak_blocks;
};

// Writes values at the end of a buffer it does not own.
class Pack {
  public:
    explicit Pack(BlockBuffer& buffer, size_t start = 0) : buffer_(buffer), start_(start) {}
    virtual ~Pack() = default;
    Pack(const Pack&) = delete;
    Pack& operator=(const Pack&) = delete;

    void PushU8(uint8_t v) { PutLittleEndian(v, 1); }
    void PushBool(bool v) { PutLittleEndian(v ? 1u : 0u, 1); }
    void PushU16(uint16_t v) { PutLittleEndian(v, 2); }
    void PushU32(uint32_t v) { PutLittleEndian(v, 4); }
    void PushU64(uint64_t v) { PutLittleEndian(v, 8); }
    // More than 65535 bytes: an empty string is written and the error flag set.
    void PushString(std::string_view s);
    // Patches the frame's length field (the first 4 bytes of the buffer).
    void ReplaceLength(uint32_t length);

    // Marks the output as incomplete (a count that cannot be represented).
    void SetError() { error_ = true; }
    bool error() const { return error_; }
    BlockBuffer& buffer() { return buffer_; }
    size_t start() const { return start_; }

  private:
    void PutLittleEndian(uint64_t v, size_t width);

    BlockBuffer& buffer_;
    size_t start_;
    bool error_ = false;
};

// Reads values from memory it does not own; the memory must outlive it.
class Unpack {
  public:
    Unpack(const void* data, size_t size)
        : ptr_(static_cast<const unsigned char*>(data)), remaining_(size) {}
    virtual ~Unpack() = default;
    Unpack(const Unpack&) = delete;
    Unpack& operator=(const Unpack&) = delete;

    // A value needs its whole width; otherwise the error flag is set, 0 is
    // returned and nothing is consumed.
    uint8_t PopU8() { return static_cast<uint8_t>(GetLittleEndian(1)); }
    bool PopBool() { return GetLittleEndian(1) != 0; }
    uint16_t PopU16() { return static_cast<uint16_t>(GetLittleEndian(2)); }
    uint32_t PopU32() { return static_cast<uint32_t>(GetLittleEndian(4)); }
    uint64_t PopU64() { return GetLittleEndian(8); }
    // A count beyond the data is cut to what remains, with the error flag set.
    std::string PopString();

    void SetError() { error_ = true; }
    bool error() const { return error_; }
    size_t remaining() const { return remaining_; }

  private:
    uint64_t GetLittleEndian(size_t width);

    const unsigned char* ptr_;
    size_t remaining_;
    bool error_ = false;
};

// Base of every proxy-list message.
class Marshallable {
  public:
    virtual void marshal(Pack& p) const = 0;
    virtual void unmarshal(Unpack& up) = 0;
    virtual ~Marshallable() = default;
    virtual std::ostream& trace(std::ostream& os) const;

  protected:
    Marshallable() = default;
    Marshallable(const Marshallable&) = default;
    Marshallable(Marshallable&&) = default;
    Marshallable& operator=(const Marshallable&) = default;
    Marshallable& operator=(Marshallable&&) = default;
};

// The frame: u32 total length (header included), u32 URI, u16 result code 200,
// then the message. The writer's error flag is reported through write_error
// when given; the frame is returned either way.
std::string PackMessage(const Marshallable& msg, uint32_t uri, bool* write_error = nullptr);

// Reads a frame into msg; returns the frame's length field (not compared with
// the real size) and stores the result code. A short body leaves the remaining
// fields zero or empty; read_error (when given) tells whether the data ran out.
uint32_t UnpackMessage(std::string_view bytes, Marshallable& msg, uint16_t& result_code,
                       bool* read_error = nullptr);

// The URI of a frame: its second u32; 0 when fewer than 8 bytes are given.
uint32_t FrameUri(std::string_view bytes);

// --- value encodings used by the messages' marshal/unmarshal ---

// Smallest number of bytes a value of each kind takes on the wire. A reader
// stops a vector or map once fewer bytes remain than one more element needs,
// so a hostile count can neither allocate nor loop beyond the data.
template <class T, class = void>
struct WireMin;
template <class T>
struct WireMin<T, std::enable_if_t<std::is_integral_v<T>>> {
    static constexpr size_t value = sizeof(T);
};
template <>
struct WireMin<std::string> {
    static constexpr size_t value = 2;
};
template <class T>
struct WireMin<std::vector<T>> {
    static constexpr size_t value = 4;
};
template <class K, class V, class C>
struct WireMin<std::map<K, V, C>> {
    static constexpr size_t value = 4;
};
template <class T>
struct WireMin<T, std::void_t<decltype(T::kWireMin)>> {
    static constexpr size_t value = T::kWireMin;
};

inline void PushValue(Pack& p, uint8_t v) {
    p.PushU8(v);
}
inline void PushValue(Pack& p, bool v) {
    p.PushBool(v);
}
inline void PushValue(Pack& p, uint16_t v) {
    p.PushU16(v);
}
inline void PushValue(Pack& p, uint32_t v) {
    p.PushU32(v);
}
inline void PushValue(Pack& p, uint64_t v) {
    p.PushU64(v);
}
inline void PushValue(Pack& p, const std::string& v) {
    p.PushString(v);
}
template <class T, class = decltype(std::declval<const T&>().marshal(std::declval<Pack&>()))>
void PushValue(Pack& p, const T& v) {
    v.marshal(p);
}

inline void PopValue(Unpack& up, uint8_t& v) {
    v = up.PopU8();
}
inline void PopValue(Unpack& up, bool& v) {
    v = up.PopBool();
}
inline void PopValue(Unpack& up, uint16_t& v) {
    v = up.PopU16();
}
inline void PopValue(Unpack& up, uint32_t& v) {
    v = up.PopU32();
}
inline void PopValue(Unpack& up, uint64_t& v) {
    v = up.PopU64();
}
inline void PopValue(Unpack& up, std::string& v) {
    v = up.PopString();
}
template <class T, class = decltype(std::declval<T&>().unmarshal(std::declval<Unpack&>()))>
void PopValue(Unpack& up, T& v) {
    v.unmarshal(up);
}

inline void PushCount(Pack& p, size_t n) {
    if (n > UINT32_MAX) p.SetError();
    p.PushU32(static_cast<uint32_t>(n));
}

template <class T>
void PushValue(Pack& p, const std::vector<T>& v) {
    PushCount(p, v.size());
    for (const T& e : v) PushValue(p, e);
}

template <class K, class V, class C>
void PushValue(Pack& p, const std::map<K, V, C>& m) {
    PushCount(p, m.size());
    for (const auto& [k, v] : m) {
        PushValue(p, k);
        PushValue(p, v);
    }
}

// True while one more element of at least min_size bytes can be present;
// otherwise marks the read as bad.
inline bool MoreElements(Unpack& up, size_t min_size) {
    if (up.remaining() >= min_size) return true;
    up.SetError();
    return false;
}

template <class T>
void PopValue(Unpack& up, std::vector<T>& v) {
    v.clear();
    const uint32_t count = up.PopU32();
    constexpr size_t kMin = WireMin<T>::value;
    v.reserve(std::min<size_t>(count, up.remaining() / kMin));
    for (uint32_t i = 0; i < count && MoreElements(up, kMin); ++i) {
        v.emplace_back();
        PopValue(up, v.back());
    }
}

template <class K, class V, class C>
void PopValue(Unpack& up, std::map<K, V, C>& m) {
    m.clear();
    const uint32_t count = up.PopU32();
    constexpr size_t kMin = WireMin<K>::value + WireMin<V>::value;
    for (uint32_t i = 0; i < count && MoreElements(up, kMin); ++i) {
        K key{};
        V value{};
        PopValue(up, key);
        PopValue(up, value);
        m.emplace(std::move(key), std::move(value));  // a repeated key keeps the first entry
    }
}

}  // namespace tafNetMod

#endif  // VELMORA_NETMOD_MARSHAL_H_
