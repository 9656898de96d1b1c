#include "codec/jce.h"

#include <string>

namespace taf {

namespace {

std::string num(uint64_t v) {
    return std::to_string(v);
}
std::string num(unsigned v) {
    return std::to_string(v);
}
std::string num(int32_t v) {
    return std::to_string(v);
}

// Replaces each %d or %u in fmt with the next of the given numbers, in order.
std::string format(const char* fmt, std::initializer_list<std::string> args) {
    std::string out;
    auto it = args.begin();
    for (const char* p = fmt; *p != '\0'; ++p) {
        if (p[0] == '%' && (p[1] == 'd' || p[1] == 'u') && it != args.end()) {
            out += *it++;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- writer

void JceWriter::grow(uint32_t n) {
    const uint64_t needed = uint64_t{len_} + n;
    const uint64_t next = 2 * needed;
    if (next > UINT32_MAX) throw std::length_error("JceWriter buffer beyond 4 GiB");
    char* storage = new char[static_cast<size_t>(next)];
    if (len_ != 0) std::memcpy(storage, buf_, len_);
    delete[] buf_;
    buf_ = storage;
    cap_ = static_cast<uint32_t>(next);
}

void throwJceStringTooLong(uint8_t tag, size_t size) {
    throw JceDecodeInvalidValue(format("invalid string size, tag: %d, size: %u",
                                       {num(unsigned{tag}), num(uint64_t{size})}));
}

void throwJceCountTooLarge() {
    throw std::length_error("JceWriter count beyond 2^31");
}

void JceSpanWriter::throwFull() {
    throw std::logic_error("JceSpanWriter: more bytes than were sized for");
}

// ---------------------------------------------------------------- reader

void JceReader::throwOverflow() const {
    throw JceDecodeException(format("buffer overflow when peekBuf, over %u.", {num(len_)}));
}

void JceReader::throwTooDeep() const {
    throw JceDecodeInvalidValue(
        format("nesting too deep, depth: %d, position: %u.", {num(depth_), num(pos_)}));
}

void JceReader::throwRequired(uint8_t tag) {
    throw JceDecodeRequireNotExist(
        format("require field not exist, tag: %d", {num(unsigned{tag})}));
}

void JceReader::throwMismatch(const char* fmt, unsigned tag, unsigned type) {
    throw JceDecodeMismatch(format(fmt, {num(tag), num(type)}));
}

bool JceReader::seekTagFrom(uint8_t tag) {
    try {
        for (;;) {
            // With no byte left the head read below would fail; answer
            // without raising.
            if (pos_ >= len_) return false;
            JceHead h;
            const uint32_t headLen = peekHead(h);
            if (tag <= h.tag) return tag == h.tag;
            if (h.type == JceType::StructClose) return false;
            pos_ += headLen;
            skipField(h.type);
        }
    } catch (const JceDecodeException&) {
        return false;
    }
}

void JceReader::skipField(uint8_t type) {
    switch (type) {
        case JceType::Int8:
            advance(1);
            break;
        case JceType::Int16:
            advance(2);
            break;
        case JceType::Int32:
        case JceType::Float32:
            advance(4);
            break;
        case JceType::Int64:
        case JceType::Float64:
            advance(8);
            break;
        case JceType::Text1: {
            uint8_t n;
            peekBuf(&n, 1);
            advance(uint64_t{1} + n);
            break;
        }
        case JceType::Text4: {
            const uint64_t n = readBigEndian(4);
            advance(n);
            break;
        }
        case JceType::Map:
        case JceType::List: {
            DepthGuard guard(*this);
            int32_t n = 0;
            read(n, 0, true);
            const int64_t values = type == JceType::Map ? 2 * int64_t{n} : int64_t{n};
            for (int64_t i = 0; i < values; ++i) {
                JceHead h;
                readHead(h);
                skipField(h.type);
            }
            break;
        }
        case JceType::StructOpen: {
            DepthGuard guard(*this);
            skipStruct();
            break;
        }
        case JceType::StructClose:
        case JceType::Zero:
            break;
        case JceType::Bytes: {
            JceHead h;
            readHead(h);
            if (h.type != JceType::Int8) {
                throwMismatch("skipField with invalid type, type value: %d, %d.", JceType::Bytes,
                              h.type);
            }
            int32_t n = 0;
            read(n, 0, true);
            if (n < 0) {
                throw JceDecodeInvalidValue(
                    format("skipField with invalid size, type value: %d, size: %d.",
                           {num(unsigned{JceType::Bytes}), num(n)}));
            }
            advance(static_cast<uint64_t>(n));
            break;
        }
        default:
            throw JceDecodeMismatch(
                format("skipField with invalid type, type value:%d.", {num(unsigned{type})}));
    }
}

void JceReader::skipStruct() {
    for (;;) {
        JceHead h;
        readHead(h);
        skipField(h.type);
        if (h.type == JceType::StructClose) return;
    }
}

int64_t JceReader::readInteger(uint8_t tag, uint8_t widest, const char* mismatch) {
    // Writers narrow integers, so a field may arrive in any width up to its
    // own, or as Zero.
    JceHead h;
    readHead(h);
    if (h.type == JceType::Zero) return 0;
    if (h.type > widest) throwMismatch(mismatch, tag, h.type);
    switch (h.type) {
        case JceType::Int8:
            return static_cast<int8_t>(readBigEndian(1));
        case JceType::Int16:
            return static_cast<int16_t>(readBigEndian(2));
        case JceType::Int32:
            return static_cast<int32_t>(readBigEndian(4));
        default:
            return static_cast<int64_t>(readBigEndian(8));
    }
}

void JceReader::readField(int8_t& v, uint8_t tag, bool required) {
    if (!seekTag(tag)) {
        if (required) {
            throw JceDecodeRequireNotExist(
                format("require field not exist, tag: %d.", {num(unsigned{tag})}));
        }
        return;
    }
    v = static_cast<int8_t>(
        readInteger(tag, JceType::Int8, "read 'Char' type mismatch, tag: %d, get type: %d."));
}

void JceReader::readField(int16_t& v, uint8_t tag, bool required) {
    if (!seekTag(tag)) {
        if (required) throwRequired(tag);
        return;
    }
    v = static_cast<int16_t>(
        readInteger(tag, JceType::Int16, "read 'Short' type mismatch, tag: %d, get type: %d."));
}

void JceReader::readField(int32_t& v, uint8_t tag, bool required) {
    if (!seekTag(tag)) {
        if (required) throwRequired(tag);
        return;
    }
    v = static_cast<int32_t>(
        readInteger(tag, JceType::Int32, "read 'Int32' type mismatch, tag: %d, get type: %d."));
}

void JceReader::readField(int64_t& v, uint8_t tag, bool required) {
    if (!seekTag(tag)) {
        if (required) throwRequired(tag);
        return;
    }
    v = readInteger(tag, JceType::Int64, "read 'Int64' type mismatch, tag: %d, get type: %d.");
}

void JceReader::read(double& v, uint8_t tag, bool required) {
    if (!seekTag(tag)) {
        if (required) throwRequired(tag);
        return;
    }
    JceHead h;
    readHead(h);
    switch (h.type) {
        case JceType::Zero:
            v = 0.0;
            break;
        case JceType::Float32: {
            const uint32_t bits = static_cast<uint32_t>(readBigEndian(4));
            float f;
            std::memcpy(&f, &bits, sizeof f);
            v = f;
            break;
        }
        case JceType::Float64: {
            const uint64_t bits = readBigEndian(8);
            std::memcpy(&v, &bits, sizeof v);
            break;
        }
        default:
            throwMismatch("read 'Double' type mismatch, tag: %d, get type: %d.", tag, h.type);
    }
}

bool JceReader::readView(std::string_view& v, uint8_t tag, bool required) {
    if (!seekTag(tag)) {
        if (required) throwRequired(tag);
        return false;
    }
    JceHead h;
    readHead(h);
    uint32_t n = 0;
    if (h.type == JceType::Text1) {
        n = static_cast<uint32_t>(readBigEndian(1));
    } else if (h.type == JceType::Text4) {
        n = static_cast<uint32_t>(readBigEndian(4));
        if (n > kJceMaxStringLength) {
            throw JceDecodeInvalidValue(format("invalid string size, tag: %d, size: %d",
                                               {num(unsigned{tag}), num(static_cast<int32_t>(n))}));
        }
    } else {
        throwMismatch("read 'string' type mismatch, tag: %d, get type: %d.", tag, h.type);
    }
    // The bytes must be there before anything is allocated for them.
    if (n > remaining()) throwOverflow();
    v = std::string_view(data_ + pos_, n);
    pos_ += n;
    return true;
}

void JceReader::read(JceBytes& v, uint8_t tag, bool required) {
    if (!seekTag(tag)) {
        if (required) throwRequired(tag);
        return;
    }
    JceHead h;
    readHead(h);
    if (h.type == JceType::List) {
        // Every element takes at least one head byte.
        const uint32_t n = readListCount(tag, 1);
        v.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            int8_t b = 0;
            read(b, 0, true);
            v[i] = static_cast<char>(b);
        }
    } else if (h.type == JceType::Bytes) {
        const std::string_view bytes = readBytesBody(tag);
        v.assign(bytes.begin(), bytes.end());
    } else {
        throwMismatch("type mismatch, tag: %d, type: %d", tag, h.type);
    }
}

bool JceReader::readBytesView(std::string_view& v, uint8_t tag, bool required) {
    if (!seekTag(tag)) {
        if (required) throwRequired(tag);
        return false;
    }
    JceHead h;
    readHead(h);
    if (h.type != JceType::Bytes) throwMismatch("type mismatch, tag: %d, type: %d", tag, h.type);
    v = readBytesBody(tag);
    return true;
}

std::string_view JceReader::readBytesBody(uint8_t tag) {
    JceHead inner;
    readHead(inner);
    if (inner.type != JceType::Int8) {
        throw JceDecodeMismatch(
            format("type mismatch, tag: %d, type: %d, %d",
                   {num(unsigned{tag}), num(unsigned{JceType::Bytes}), num(unsigned{inner.type})}));
    }
    int32_t n = 0;
    read(n, 0, true);
    if (n < 0) {
        throw JceDecodeInvalidValue(format("invalid size, tag: %d, type: %d, %d, size: %d",
                                           {num(unsigned{tag}), num(unsigned{JceType::Bytes}),
                                            num(unsigned{inner.type}), num(n)}));
    }
    const uint32_t len = static_cast<uint32_t>(n);
    if (len > remaining()) throwOverflow();
    const std::string_view bytes(data_ + pos_, len);
    pos_ += len;
    return bytes;
}

uint32_t JceReader::readListCount(uint8_t tag, uint32_t minElementBytes) {
    int32_t n = 0;
    read(n, 0, true);
    if (n < 0 || uint64_t(n) * minElementBytes > remaining()) {
        throw JceDecodeInvalidValue(
            format("invalid size, tag: %d, type: %d, size: %d",
                   {num(unsigned{tag}), num(unsigned{JceType::List}), num(n)}));
    }
    return static_cast<uint32_t>(n);
}

void JceReader::read(std::vector<std::string>& v, uint8_t tag, bool required) {
    if (!seekTag(tag)) {
        if (required) throwRequired(tag);
        return;
    }
    JceHead h;
    readHead(h);
    if (h.type != JceType::List) {
        throwMismatch("read 'vector' type mismatch, tag: %d, get type: %d.", tag, h.type);
    }
    // Every string element takes at least a head and a length byte.
    const uint32_t n = readListCount(tag, 2);
    // Each element is built from its bytes where it lies: every one is
    // replaced anyway.
    v.clear();
    v.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        std::string_view text;
        if (!readShortText(0, text)) readView(text, 0, true);
        v.emplace_back(text);
    }
}

namespace {

[[noreturn]] void mapRequired(uint8_t tag) {
    throw JceDecodeRequireNotExist(
        format("require field not exist, tag: %d", {num(unsigned{tag})}));
}
[[noreturn]] void mapInvalid(uint8_t tag, int32_t n) {
    throw JceDecodeInvalidValue(
        format("invalid map, tag: %d, size: %d", {num(unsigned{tag}), num(n)}));
}
[[noreturn]] void mapMismatch(uint8_t tag, uint8_t type) {
    throw JceDecodeMismatch(format("read 'map' type mismatch, tag: %d, get type: %d.",
                                   {num(unsigned{tag}), num(unsigned{type})}));
}

// The map frame shared by every map destination: the count, then count
// pairs of key at tag 0 and value at tag 1; a repeated key keeps its first
// value.
template <class Map>
void readMapInto(JceReader& r, Map& m, uint8_t tag, bool required) {
    int32_t n = 0;
    if (!r.readMapSize(n, tag, required)) return;
    m.clear();
    for (int32_t i = 0; i < n; ++i) {
        typename Map::key_type key;
        r.read(key, 0, true);
        typename Map::mapped_type value;
        r.read(value, 1, true);
        m.emplace(std::move(key), std::move(value));
    }
}

}  // namespace

bool JceReader::readMapSize(int32_t& n, uint8_t tag, bool required) {
    if (!seekTag(tag)) {
        if (required) mapRequired(tag);
        return false;
    }
    JceHead h;
    readHead(h);
    if (h.type != JceType::Map) mapMismatch(tag, h.type);
    n = 0;
    read(n, 0, true);
    // Every entry takes at least a key and a value of two bytes each.
    if (n < 0 || uint64_t(n) * 4 > uint64_t{length()} - position()) mapInvalid(tag, n);
    return true;
}

void JceReader::read(std::map<std::string, std::string>& m, uint8_t tag, bool required) {
    readMapInto(*this, m, tag, required);
}

void JceReader::read(std::map<std::string, JceBytes>& m, uint8_t tag, bool required) {
    readMapInto(*this, m, tag, required);
}

void JceReader::read(JceAttributeMap& m, uint8_t tag, bool required) {
    readMapInto(*this, m, tag, required);
}

}  // namespace taf
