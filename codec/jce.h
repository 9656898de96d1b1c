// The JCE tag/type encoding: a head of one or two bytes (type code and field
// tag) in front of every value, big-endian numbers, integers narrowed to their
// smallest form, structs as tagged fields between StructOpen and StructClose.
//
// taf::JceWriter appends values to a growable buffer; taf::JceReader finds
// fields by tag in a byte range it does not own. A struct takes part by
// offering
//
//     void writeTo(taf::JceWriter& w) const;   // its fields, in tag order
//     void readFrom(taf::JceReader& r);         // resets, then reads its fields
//
// Decode failures are thrown as the taf::JceDecode* exceptions below.
#ifndef VELMORA_CODEC_JCE_H_
#define VELMORA_CODEC_JCE_H_

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace taf {

// Type codes, the low nibble of a head byte.
struct JceType {
    static constexpr uint8_t Int8 = 0;
    static constexpr uint8_t Int16 = 1;
    static constexpr uint8_t Int32 = 2;
    static constexpr uint8_t Int64 = 3;
    static constexpr uint8_t Float32 = 4;
    static constexpr uint8_t Float64 = 5;
    static constexpr uint8_t Text1 = 6;
    static constexpr uint8_t Text4 = 7;
    static constexpr uint8_t Map = 8;
    static constexpr uint8_t List = 9;
    static constexpr uint8_t StructOpen = 10;
    static constexpr uint8_t StructClose = 11;
    static constexpr uint8_t Zero = 12;
    static constexpr uint8_t Bytes = 13;
};

// Longest string either side accepts (100 MiB).
inline constexpr uint32_t kJceMaxStringLength = 100u * 1024u * 1024u;
// Deepest nesting of structs, lists and maps the reader follows. The service
// structures nest four levels; anything near this limit is hostile.
inline constexpr int kJceMaxDepth = 100;

class JceException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
class JceDecodeException : public JceException {
  public:
    using JceException::JceException;
};
class JceDecodeMismatch : public JceDecodeException {
  public:
    using JceDecodeException::JceDecodeException;
};
class JceDecodeRequireNotExist : public JceDecodeException {
  public:
    using JceDecodeException::JceDecodeException;
};
class JceDecodeInvalidValue : public JceDecodeException {
  public:
    using JceDecodeException::JceDecodeException;
};

// Byte arrays travel as vectors of char.
using JceBytes = std::vector<char>;
// The attribute map of a WUP packet: name -> type name -> encoded value.
using JceAttributeMap = std::map<std::string, std::map<std::string, JceBytes>>;

class JceWriter;
class JceReader;
template <class T>
concept JceWritableStruct = requires(const T& v, JceWriter& w) {
    v.writeTo(w);
};
template <class T>
concept JceReadableStruct = requires(T& v, JceReader& r) {
    v.readFrom(r);
};

class JceWriter {
  public:
    JceWriter() = default;
    ~JceWriter() { delete[] buf_; }
    JceWriter(const JceWriter&) = delete;
    JceWriter& operator=(const JceWriter&) = delete;
    JceWriter(JceWriter&& other) noexcept : buf_(other.buf_), len_(other.len_), cap_(other.cap_) {
        other.buf_ = nullptr;
        other.len_ = other.cap_ = 0;
    }
    JceWriter& operator=(JceWriter&& other) noexcept {
        if (this != &other) {
            delete[] buf_;
            buf_ = other.buf_;
            len_ = other.len_;
            cap_ = other.cap_;
            other.buf_ = nullptr;
            other.len_ = other.cap_ = 0;
        }
        return *this;
    }

    void clear() { len_ = 0; }
    const char* data() const { return buf_; }
    uint32_t size() const { return len_; }
    uint32_t capacity() const { return cap_; }

    void writeHead(uint8_t type, uint8_t tag) {
        if (tag < 15) {
            putByte(static_cast<uint8_t>((tag << 4) | type));
        } else {
            putByte(static_cast<uint8_t>(0xF0 | type));
            putByte(tag);
        }
    }

    void write(int8_t v, uint8_t tag) {
        if (v == 0) {
            writeHead(JceType::Zero, tag);
        } else {
            writeHead(JceType::Int8, tag);
            putByte(static_cast<uint8_t>(v));
        }
    }
    void write(int16_t v, uint8_t tag) {
        if (v < -128 || v > 127) {
            writeHead(JceType::Int16, tag);
            putBigEndian(static_cast<uint16_t>(v), 2);
        } else {
            write(static_cast<int8_t>(v), tag);
        }
    }
    void write(int32_t v, uint8_t tag) {
        if (v < -32768 || v > 32767) {
            writeHead(JceType::Int32, tag);
            putBigEndian(static_cast<uint32_t>(v), 4);
        } else {
            write(static_cast<int16_t>(v), tag);
        }
    }
    void write(int64_t v, uint8_t tag) {
        if (v < INT32_MIN || v > INT32_MAX) {
            writeHead(JceType::Int64, tag);
            putBigEndian(static_cast<uint64_t>(v), 8);
        } else {
            write(static_cast<int32_t>(v), tag);
        }
    }
    void write(double v, uint8_t tag) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        writeHead(JceType::Float64, tag);
        putBigEndian(bits, 8);
    }
    // A byte string: Text1 up to 255 bytes, Text4 up to kJceMaxStringLength;
    // longer ones throw JceDecodeInvalidValue and append nothing.
    void write(std::string_view s, uint8_t tag);
    // A byte array, always in the Bytes form.
    void write(const JceBytes& v, uint8_t tag);
    void write(const std::vector<std::string>& v, uint8_t tag);
    void write(const std::map<std::string, std::string>& m, uint8_t tag);
    void write(const JceAttributeMap& m, uint8_t tag);

    template <JceWritableStruct T>
    void write(const T& v, uint8_t tag) {
        writeHead(JceType::StructOpen, tag);
        v.writeTo(*this);
        putByte(0x0B);
    }
    template <JceWritableStruct T>
    void write(const std::vector<T>& v, uint8_t tag) {
        writeHead(JceType::List, tag);
        write(checkedCount(v.size()), 0);
        for (const T& e : v) write(e, 0);
    }

    // Appends raw bytes with no head.
    void writeBuf(const char* p, uint32_t n) {
        reserveFor(n);
        if (n != 0) std::memcpy(buf_ + len_, p, n);
        len_ += n;
    }

  private:
    // The growth rule: when the next n bytes do not fit, the storage becomes
    // exactly twice the size needed, keeping what was written.
    void reserveFor(uint32_t n) {
        if (cap_ - len_ < n) grow(n);
    }
    void grow(uint32_t n);
    void putByte(uint8_t b) {
        reserveFor(1);
        buf_[len_++] = static_cast<char>(b);
    }
    void putBigEndian(uint64_t v, int bytes) {
        reserveFor(static_cast<uint32_t>(bytes));
        for (int i = bytes - 1; i >= 0; --i) buf_[len_++] = static_cast<char>(v >> (8 * i));
    }
    static int32_t checkedCount(size_t n);

    char* buf_ = nullptr;
    uint32_t len_ = 0;
    uint32_t cap_ = 0;
};

struct JceHead {
    uint8_t type = 0;
    uint8_t tag = 0;
};

class JceReader {
  public:
    JceReader() = default;
    JceReader(const char* data, uint32_t length) { attach(data, length); }

    void attach(const char* data, uint32_t length) {
        data_ = data;
        len_ = length;
        pos_ = 0;
        depth_ = 0;
    }
    uint32_t position() const { return pos_; }
    uint32_t length() const { return len_; }

    // Copies n bytes starting k bytes after the position; does not move.
    void peekBuf(void* dest, uint32_t n, uint32_t k = 0) const {
        if (uint64_t{pos_} + k + n > len_) throwOverflow();
        if (n != 0) std::memcpy(dest, data_ + pos_ + k, n);
    }
    // The head at the position and its length (1 or 2); does not move.
    uint32_t peekHead(JceHead& head) const {
        uint8_t b;
        peekBuf(&b, 1);
        head.type = b & 0x0F;
        head.tag = b >> 4;
        if (head.tag != 15) return 1;
        peekBuf(&head.tag, 1, 1);
        return 2;
    }
    void readHead(JceHead& head) {
        if (pos_ < len_) {
            const uint8_t b = static_cast<uint8_t>(data_[pos_]);
            if ((b >> 4) != 15) {
                head.type = b & 0x0F;
                head.tag = b >> 4;
                ++pos_;
                return;
            }
        }
        pos_ += peekHead(head);
    }

    // True when a field with exactly this tag is now at the position.
    bool seekTag(uint8_t tag) {
        // Fields mostly come in the order they are asked for: a one-byte
        // head with the wanted tag is the answer at once.
        if (tag < 15 && pos_ < len_ && (static_cast<uint8_t>(data_[pos_]) >> 4) == tag) return true;
        return seekTagFrom(tag);
    }
    // Moves past one value of this type whose head has been consumed.
    void skipField(uint8_t type);
    // Moves past the rest of the current struct and its StructClose.
    void skipStruct();

    void read(int8_t& v, uint8_t tag, bool required);
    void read(int16_t& v, uint8_t tag, bool required);
    void read(int32_t& v, uint8_t tag, bool required);
    void read(int64_t& v, uint8_t tag, bool required);
    // Float64 (or Float32, or Zero) into a double.
    void read(double& v, uint8_t tag, bool required);
    void read(std::string& v, uint8_t tag, bool required);
    void read(JceBytes& v, uint8_t tag, bool required);
    void read(std::vector<std::string>& v, uint8_t tag, bool required);
    void read(std::map<std::string, std::string>& m, uint8_t tag, bool required);
    void read(std::map<std::string, JceBytes>& m, uint8_t tag, bool required);
    void read(JceAttributeMap& m, uint8_t tag, bool required);

    // The bytes of a string field, as read(std::string&) would take them,
    // without copying. False when absent and not required.
    bool readView(std::string_view& v, uint8_t tag, bool required);
    // The bytes of a byte-array field in the Bytes form, without copying.
    // False when absent and not required; throws JceDecodeMismatch for the
    // List form, which has no contiguous bytes.
    bool readBytesView(std::string_view& v, uint8_t tag, bool required);

    template <JceReadableStruct T>
    void read(T& v, uint8_t tag, bool required) {
        if (!seekTag(tag)) {
            if (required) throwRequired(tag);
            return;
        }
        JceHead h;
        readHead(h);
        if (h.type != JceType::StructOpen) {
            throwMismatch("read 'struct' type mismatch, tag: %u, get type: %u.", tag, h.type);
        }
        DepthGuard guard(*this);
        v.readFrom(*this);
        skipStruct();
    }
    template <JceReadableStruct T>
    void read(std::vector<T>& v, uint8_t tag, bool required) {
        if (!seekTag(tag)) {
            if (required) throwRequired(tag);
            return;
        }
        JceHead h;
        readHead(h);
        if (h.type != JceType::List) {
            throwMismatch("read 'vector' type mismatch, tag: %u, get type: %u.", tag, h.type);
        }
        // Every struct element takes at least its two struct heads.
        const uint32_t n = readListCount(tag, 2);
        v.resize(n);
        DepthGuard guard(*this);
        for (uint32_t i = 0; i < n; ++i) read(v[i], 0, true);
    }

  private:
    class DepthGuard {
      public:
        explicit DepthGuard(JceReader& r) : r_(r) {
            if (++r_.depth_ > kJceMaxDepth) r_.throwTooDeep();
        }
        ~DepthGuard() { --r_.depth_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;

      private:
        JceReader& r_;
    };

    uint32_t remaining() const { return len_ - pos_; }
    // Moves n bytes forward, refusing to pass the end.
    void advance(uint64_t n) {
        if (n > remaining()) throwOverflow();
        pos_ += static_cast<uint32_t>(n);
    }
    uint64_t readBigEndian(uint32_t bytes) {
        if (bytes > remaining()) throwOverflow();
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data_ + pos_);
        uint64_t v = 0;
        for (uint32_t i = 0; i < bytes; ++i) v = (v << 8) | p[i];
        pos_ += bytes;
        return v;
    }
    bool seekTagFrom(uint8_t tag);
    // After a Bytes head: the inner Int8 head, the length and the bytes.
    std::string_view readBytesBody(uint8_t tag);
    // Reads a List/Map count and checks it against the bytes left, given
    // the fewest bytes one element can take.
    uint32_t readListCount(uint8_t tag, uint32_t minElementBytes);

    // Reads the head and value of an integer field at most `widest` wide.
    int64_t readInteger(uint8_t tag, uint8_t widest, const char* mismatch);

    [[noreturn]] void throwOverflow() const;
    [[noreturn]] void throwTooDeep() const;
    [[noreturn]] static void throwRequired(uint8_t tag);
    [[noreturn]] static void throwMismatch(const char* fmt, unsigned tag, unsigned type);

    const char* data_ = nullptr;
    uint32_t len_ = 0;
    uint32_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace taf

#endif  // VELMORA_CODEC_JCE_H_
