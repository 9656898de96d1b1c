// The JCE tag/type encoding: a head of one or two bytes (type code and field
// tag) in front of every value, big-endian numbers, integers narrowed to their
// smallest form, structs as tagged fields between StructOpen and StructClose.
//
// taf::JceWriter appends values to a growable buffer; taf::JceSizer counts
// what the writer would append, so that taf::JceSpanWriter can write an
// encoding straight into storage sized for it; taf::JceReader finds fields by
// tag in a byte range it does not own. A struct takes part by offering
//
//     template <class W>
//     void writeTo(W& w) const;            // its fields, in tag order, for any writer
//     void readFrom(taf::JceReader& r);    // resets, then reads its fields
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
#include <type_traits>
#include <utility>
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

class JceReader;
// Whether T is a struct that a W writes (it has writeTo(W&) const), or that a
// JceReader reads (it has readFrom(JceReader&)).
template <class T, class W, class = void>
struct IsJceWritableStruct : std::false_type {};
template <class T, class W>
struct IsJceWritableStruct<
    T, W, std::void_t<decltype(std::declval<const T&>().writeTo(std::declval<W&>()))>>
    : std::true_type {};
template <class T, class = void>
struct IsJceReadableStruct : std::false_type {};
template <class T>
struct IsJceReadableStruct<
    T, std::void_t<decltype(std::declval<T&>().readFrom(std::declval<JceReader&>()))>>
    : std::true_type {};

[[noreturn]] void throwJceStringTooLong(uint8_t tag, size_t size);
[[noreturn]] void throwJceCountTooLarge();

// The encoding rules, shared by the three writers below, which differ only in
// where the bytes go: Out supplies putByte(b), putBigEndian(v, bytes) and
// writeBuf(p, n).
template <class Out>
class JceEncoder {
  public:
    void writeHead(uint8_t type, uint8_t tag) {
        if (tag < 15) {
            out().putByte(static_cast<uint8_t>((tag << 4) | type));
        } else {
            out().putByte(static_cast<uint8_t>(0xF0 | type));
            out().putByte(tag);
        }
    }

    // Integers always take their smallest form, whatever the field's width.
    void write(int8_t v, uint8_t tag) { writeInteger(v, tag); }
    void write(int16_t v, uint8_t tag) { writeInteger(v, tag); }
    void write(int32_t v, uint8_t tag) { writeInteger(v, tag); }
    void write(int64_t v, uint8_t tag) { writeInteger(v, tag); }
    void write(double v, uint8_t tag) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        writeHead(JceType::Float64, tag);
        out().putBigEndian(bits, 8);
    }
    // A byte string: Text1 up to 255 bytes, Text4 up to kJceMaxStringLength;
    // longer ones throw JceDecodeInvalidValue and append nothing.
    void write(std::string_view s, uint8_t tag) {
        if (s.size() <= 255) {
            writeHead(JceType::Text1, tag);
            out().putByte(static_cast<uint8_t>(s.size()));
        } else if (s.size() > kJceMaxStringLength) {
            throwJceStringTooLong(tag, s.size());
        } else {
            writeHead(JceType::Text4, tag);
            out().putBigEndian(s.size(), 4);
        }
        out().writeBuf(s.data(), static_cast<uint32_t>(s.size()));
    }
    // A byte array, always in the Bytes form.
    void write(const JceBytes& v, uint8_t tag) {
        writeBytesHead(checkedCount(v.size()), tag);
        out().writeBuf(v.data(), static_cast<uint32_t>(v.size()));
    }
    // What comes before the n bytes of a byte array: its head, the Int8 head
    // and the count.
    void writeBytesHead(int32_t n, uint8_t tag) {
        writeHead(JceType::Bytes, tag);
        writeHead(JceType::Int8, 0);
        write(n, 0);
    }
    void write(const std::vector<std::string>& v, uint8_t tag) {
        writeHead(JceType::List, tag);
        write(checkedCount(v.size()), 0);
        for (const std::string& s : v) write(std::string_view(s), 0);
    }
    void write(const std::map<std::string, std::string>& m, uint8_t tag) {
        writeHead(JceType::Map, tag);
        write(checkedCount(m.size()), 0);
        for (const auto& [k, v] : m) {
            write(std::string_view(k), 0);
            write(std::string_view(v), 1);
        }
    }
    void write(const JceAttributeMap& m, uint8_t tag) {
        writeHead(JceType::Map, tag);
        write(checkedCount(m.size()), 0);
        for (const auto& [name, types] : m) {
            write(std::string_view(name), 0);
            writeHead(JceType::Map, 1);
            write(checkedCount(types.size()), 0);
            for (const auto& [type, bytes] : types) {
                write(std::string_view(type), 0);
                write(bytes, 1);
            }
        }
    }

    template <class T, std::enable_if_t<IsJceWritableStruct<T, Out>::value, int> = 0>
    void write(const T& v, uint8_t tag) {
        writeHead(JceType::StructOpen, tag);
        v.writeTo(out());
        out().putByte(0x0B);
    }
    template <class T, std::enable_if_t<IsJceWritableStruct<T, Out>::value, int> = 0>
    void write(const std::vector<T>& v, uint8_t tag) {
        writeHead(JceType::List, tag);
        write(checkedCount(v.size()), 0);
        for (const T& e : v) write(e, 0);
    }

  protected:
    void writeInteger(int64_t v, uint8_t tag) {
        if (v == 0) {
            writeHead(JceType::Zero, tag);
        } else if (v >= INT8_MIN && v <= INT8_MAX) {
            writeHead(JceType::Int8, tag);
            out().putByte(static_cast<uint8_t>(v));
        } else if (v >= INT16_MIN && v <= INT16_MAX) {
            writeHead(JceType::Int16, tag);
            out().putBigEndian(static_cast<uint16_t>(v), 2);
        } else if (v >= INT32_MIN && v <= INT32_MAX) {
            writeHead(JceType::Int32, tag);
            out().putBigEndian(static_cast<uint32_t>(v), 4);
        } else {
            writeHead(JceType::Int64, tag);
            out().putBigEndian(static_cast<uint64_t>(v), 8);
        }
    }
    static int32_t checkedCount(size_t n) {
        if (n > static_cast<size_t>(INT32_MAX)) throwJceCountTooLarge();
        return static_cast<int32_t>(n);
    }

  private:
    Out& out() { return static_cast<Out&>(*this); }
};

// Appends to a growable buffer of its own.
class JceWriter : public JceEncoder<JceWriter> {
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

    // Appends raw bytes with no head.
    void writeBuf(const char* p, uint32_t n) {
        reserveFor(n);
        if (n != 0) std::memcpy(buf_ + len_, p, n);
        len_ += n;
    }

  private:
    friend class JceEncoder<JceWriter>;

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

    char* buf_ = nullptr;
    uint32_t len_ = 0;
    uint32_t cap_ = 0;
};

// Counts the bytes a JceWriter would append for the same calls, writing
// nothing: an encoding sized first can be written straight into its place.
// It refuses what the writer refuses (over-long strings, counts beyond 2^31).
class JceSizer : public JceEncoder<JceSizer> {
  public:
    uint64_t size() const { return n_; }
    // Counts n raw bytes; p is not read.
    void writeBuf(const char*, uint64_t n) { n_ += n; }

  private:
    friend class JceEncoder<JceSizer>;
    void putByte(uint8_t) { ++n_; }
    void putBigEndian(uint64_t, int bytes) { n_ += static_cast<uint64_t>(bytes); }

    uint64_t n_ = 0;
};

// Writes into storage of a size known beforehand (from a JceSizer), never
// allocating. Running past its end means the sizing and the writing
// disagree, a fault of the caller: std::logic_error.
class JceSpanWriter : public JceEncoder<JceSpanWriter> {
  public:
    JceSpanWriter(char* data, uint32_t capacity) : buf_(data), cap_(capacity) {}
    JceSpanWriter(const JceSpanWriter&) = delete;
    JceSpanWriter& operator=(const JceSpanWriter&) = delete;

    uint32_t size() const { return len_; }

    void writeBuf(const char* p, uint32_t n) {
        need(n);
        if (n != 0) std::memcpy(buf_ + len_, p, n);
        len_ += n;
    }

  private:
    friend class JceEncoder<JceSpanWriter>;
    void need(uint32_t n) {
        if (cap_ - len_ < n) throwFull();
    }
    [[noreturn]] static void throwFull();
    void putByte(uint8_t b) {
        need(1);
        buf_[len_++] = static_cast<char>(b);
    }
    void putBigEndian(uint64_t v, int bytes) {
        need(static_cast<uint32_t>(bytes));
        for (int i = bytes - 1; i >= 0; --i) buf_[len_++] = static_cast<char>(v >> (8 * i));
    }

    char* buf_;
    uint32_t len_ = 0;
    const uint32_t cap_;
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

    // Integers: the common case (a one-byte head with this tag, the value 0
    // or one byte) is read in place; everything else goes the long way.
    void read(int8_t& v, uint8_t tag, bool required) {
        if (!readSmallInteger(tag, v)) readField(v, tag, required);
    }
    void read(int16_t& v, uint8_t tag, bool required) {
        if (!readSmallInteger(tag, v)) readField(v, tag, required);
    }
    void read(int32_t& v, uint8_t tag, bool required) {
        if (!readSmallInteger(tag, v)) readField(v, tag, required);
    }
    void read(int64_t& v, uint8_t tag, bool required) {
        if (!readSmallInteger(tag, v)) readField(v, tag, required);
    }
    // Float64 (or Float32, or Zero) into a double.
    void read(double& v, uint8_t tag, bool required);
    void read(std::string& v, uint8_t tag, bool required) {
        std::string_view text;
        if (readShortText(tag, text) || readView(text, tag, required)) v = std::string(text);
    }
    void read(JceBytes& v, uint8_t tag, bool required);
    void read(std::vector<std::string>& v, uint8_t tag, bool required);
    void read(std::map<std::string, std::string>& m, uint8_t tag, bool required);
    void read(std::map<std::string, JceBytes>& m, uint8_t tag, bool required);
    void read(JceAttributeMap& m, uint8_t tag, bool required);
    // A map's head at tag and its entry count, checked against the bytes
    // left (every entry takes at least four); the reader is left at the first
    // key. False when absent and not required. The map reads above use it.
    bool readMapSize(int32_t& n, uint8_t tag, bool required);

    // The bytes of a string field, as read(std::string&) would take them,
    // without copying. False when absent and not required.
    bool readView(std::string_view& v, uint8_t tag, bool required);
    // The bytes of a byte-array field in the Bytes form, without copying.
    // False when absent and not required; throws JceDecodeMismatch for the
    // List form, which has no contiguous bytes.
    bool readBytesView(std::string_view& v, uint8_t tag, bool required);

    template <class T, std::enable_if_t<IsJceReadableStruct<T>::value, int> = 0>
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
        // Mostly the struct's end is all that is left.
        if (pos_ < len_ && static_cast<uint8_t>(data_[pos_]) == 0x0B) {
            ++pos_;
        } else {
            skipStruct();
        }
    }
    template <class T, std::enable_if_t<IsJceReadableStruct<T>::value, int> = 0>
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

    // The one-step forms of the common cases. Each reads only a field that is
    // complete and well formed and answers false, moving nothing, for
    // anything else, which the general reader then decodes or refuses.
    template <class Int>
    bool readSmallInteger(uint8_t tag, Int& v) {
        if (tag >= 15 || pos_ >= len_) return false;
        const uint8_t head = static_cast<uint8_t>(data_[pos_]);
        if ((head >> 4) != tag) return false;
        if ((head & 0x0F) == JceType::Zero) {
            v = 0;
            pos_ += 1;
            return true;
        }
        if ((head & 0x0F) == JceType::Int8 && len_ - pos_ >= 2) {
            v = static_cast<int8_t>(data_[pos_ + 1]);
            pos_ += 2;
            return true;
        }
        return false;
    }
    bool readShortText(uint8_t tag, std::string_view& v) {
        if (tag >= 15 || len_ - pos_ < 2) return false;
        const uint8_t head = static_cast<uint8_t>(data_[pos_]);
        if (head != ((tag << 4) | JceType::Text1)) return false;
        const uint8_t n = static_cast<uint8_t>(data_[pos_ + 1]);
        if (len_ - pos_ - 2 < n) return false;
        v = std::string_view(data_ + pos_ + 2, n);
        pos_ += 2u + n;
        return true;
    }
    void readField(int8_t& v, uint8_t tag, bool required);
    void readField(int16_t& v, uint8_t tag, bool required);
    void readField(int32_t& v, uint8_t tag, bool required);
    void readField(int64_t& v, uint8_t tag, bool required);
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
