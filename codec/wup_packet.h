// The WUP packet: the call header (servant, function, request id) and the
// attribute map that carries the call's values, JCE-encoded.
//
// Request:
//     taf::WupPacket p;
//     p.ServantName = "bootstrap"; p.FuncName = "doLaunch"; p.iSeq = id;
//     p.put("tReq", req);
//     std::string body;
//     p.encodePacket(body);
// or, the same bytes in one step:
//     taf::WupPacket::encodeRequest("bootstrap", "doLaunch", id, req, body);
// Reply:
//     KOVA::LiveLaunchRsp rsp;
//     int32_t ret = taf::WupPacket::decodeReply(body.data(), body.size(), rsp);
//
// A value type takes part by being int32_t or a struct with writeTo/readFrom
// and a static typeName() giving the type name stored beside its bytes.
#ifndef VELMORA_CODEC_WUP_PACKET_H_
#define VELMORA_CODEC_WUP_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "codec/jce.h"

namespace taf {

template <class T>
std::string_view jceTypeName() {
    if constexpr (std::is_same_v<T, int32_t>) {
        return "int32";
    } else {
        return T::typeName();
    }
}

// The failures of reading an attribute: "UniAttribute not found key:K,type:T",
// and "UniAttribute type match fail,key:K,type:T," followed, when the name
// has any type, by "may be:" and its smallest type name.
inline std::string attributeNotFoundText(std::string_view name, std::string_view type) {
    return "UniAttribute not found key:" + std::string(name) + ",type:" + std::string(type);
}
inline std::string attributeMismatchText(std::string_view name, std::string_view wanted,
                                         const std::string_view* smallest) {
    std::string text = "UniAttribute type match fail,key:" + std::string(name) +
                       ",type:" + std::string(wanted) + ",";
    if (smallest != nullptr) text += "may be:" + std::string(*smallest);
    return text;
}

// How the attribute map chooses the value of one name for a wanted type:
// the value stored under that type name, else the one under the smallest
// type name if that holds '?', which stands for any type. Fed the name's
// type entries as they come; the first value of each type name counts.
template <class Value>
class AttributeTypeMatch {
  public:
    explicit AttributeTypeMatch(std::string_view wanted) : wanted_(wanted) {}

    void offer(std::string_view type, const Value& value) {
        if (!found_ && type == wanted_) {
            found_ = true;
            value_ = value;
        }
        if (!any_ || type < smallest_) {
            any_ = true;
            smallest_ = type;
            smallestValue_ = value;
        }
    }
    // The chosen value; null when none matches (see mismatchText).
    const Value* match() const {
        if (found_) return &value_;
        if (any_ && smallest_.find('?') != std::string_view::npos) return &smallestValue_;
        return nullptr;
    }
    std::string mismatchText(std::string_view name) const {
        return attributeMismatchText(name, wanted_, any_ ? &smallest_ : nullptr);
    }

  private:
    std::string_view wanted_;
    bool found_ = false;
    Value value_{};
    bool any_ = false;
    std::string_view smallest_;  // smallest type name seen
    Value smallestValue_{};
};

// The attribute map with type-checked access.
class UniAttribute {
  public:
    // name -> type name -> encoded value
    JceAttributeMap mData;

    // Stores the encoding of value (at tag 0) under name and the value's type
    // name, replacing bytes stored before under the same two names. The
    // value is sized first and written straight into its place in the map.
    template <class T>
    void put(const std::string& name, const T& value) {
        JceSizer sizer;
        sizer.write(value, 0);  // refuses what cannot be encoded before anything is stored
        if (sizer.size() > INT32_MAX) throw std::length_error("attribute beyond 2 GiB");
        const uint32_t size = static_cast<uint32_t>(sizer.size());
        JceBytes& bytes = slot(name, jceTypeName<T>());
        bytes.resize(size);
        JceSpanWriter writer(bytes.data(), size);
        writer.write(value, 0);
    }

    // Decodes the value stored under name into value. Throws
    // std::runtime_error when the name or a matching type is absent, and the
    // taf::JceDecode* exceptions for malformed bytes.
    template <class T>
    void get(const std::string& name, T& value) {
        const JceBytes& bytes = find(name, jceTypeName<T>());
        reader_.attach(bytes.data(), static_cast<uint32_t>(bytes.size()));
        reader_.read(value, 0, true);
    }

  protected:
    const JceBytes& find(const std::string& name, std::string_view type) const;
    JceBytes& slot(const std::string& name, std::string_view type);

    JceReader reader_;
};

class WupPacket : public UniAttribute {
  public:
    int16_t iPacketVer = 2;
    int8_t cPacketKind = 0;
    int32_t iMsgKind = 0;
    int32_t iSeq = 0;
    std::string ServantName;
    std::string FuncName;
    JceBytes vBody;
    int32_t iTimeout = 0;
    std::map<std::string, std::string> mContext;
    std::map<std::string, std::string> mStatus;

    // Appends the framed packet (4-byte big-endian total length, then the
    // header fields with the attribute map in vBody) to out. Throws
    // std::runtime_error when ServantName or FuncName is empty. The packet is
    // sized first and written straight into out; vBody is left as it is (it
    // holds what decodePacket read).
    void encodePacket(std::string& out);

    // Reads the fields and the attribute map from a framed packet. The
    // length prefix is skipped. Throws std::runtime_error for fewer than 4
    // bytes and the taf::JceDecode* exceptions for malformed content.
    void decodePacket(const char* data, size_t length);
    void decodePacket(std::string_view bytes) { decodePacket(bytes.data(), bytes.size()); }

    // Decodes a reply: the return code under "" into ret and the reply
    // struct under "tRsp"; stores the reply's iSeq in *seqOut when given.
    // False when anything fails (the bytes do not decode, an attribute is
    // missing or of another type, memory runs out): reply may then be partly
    // filled, and ret and *seqOut are untouched. Never throws.
    template <class T>
    static bool tryDecodeReply(const char* data, size_t length, T& reply, int32_t& ret,
                               int32_t* seqOut = nullptr) noexcept {
        try {
            ReplyView view;
            if (locateReply(data, length, jceTypeName<T>(), view)) {
                JceReader reader(view.code.data(), static_cast<uint32_t>(view.code.size()));
                int32_t code = 0;
                reader.read(code, 0, true);
                reader.attach(view.rsp.data(), static_cast<uint32_t>(view.rsp.size()));
                reader.read(reply, 0, true);
                ret = code;
                if (seqOut != nullptr) *seqOut = view.seq;
                return true;
            }
            WupPacket packet;
            packet.decodePacket(data, length);
            int32_t code = 0;
            packet.get(std::string(), code);
            packet.get("tRsp", reply);
            ret = code;
            if (seqOut != nullptr) *seqOut = packet.iSeq;
            return true;
        } catch (...) {
            return false;
        }
    }

    // tryDecodeReply's return code, or -1 when it fails. Nothing is logged
    // here: a caller that reports failures does so itself.
    template <class T>
    static int32_t decodeReply(const char* data, size_t length, T& reply,
                               int32_t* seqOut = nullptr) noexcept {
        int32_t ret = 0;
        return tryDecodeReply(data, length, reply, ret, seqOut) ? ret : -1;
    }
    template <class T>
    static int32_t decodeReply(const std::vector<char>& bytes, T& reply,
                               int32_t* seqOut = nullptr) {
        return decodeReply(bytes.data(), bytes.size(), reply, seqOut);
    }
    template <class T>
    static int32_t decodeReply(std::string_view bytes, T& reply, int32_t* seqOut = nullptr) {
        return decodeReply(bytes.data(), bytes.size(), reply, seqOut);
    }

    // Appends the framed request a client sends for a call to out: the
    // default header with servant, function and seq, and req under "tReq".
    // The bytes are those of put("tReq", req) then encodePacket(out) on such
    // a packet, but req is written once, straight into out. Throws as they
    // would.
    template <class T>
    static void encodeRequest(const std::string& servant, const std::string& func, int32_t seq,
                              const T& req, std::string& out) {
        JceSizer value;
        value.write(req, 0);
        const uint32_t valueLength = checkedLength(value.size());
        WupPacket packet;
        packet.ServantName = servant;
        packet.FuncName = func;
        packet.iSeq = seq;
        packet.checkNames();
        JceSizer head;
        writeAttributeHead(head, "tReq", jceTypeName<T>(), valueLength);
        packet.encodeFramed(out, head.size() + valueLength, [&](JceSpanWriter& w) {
            writeAttributeHead(w, "tReq", jceTypeName<T>(), valueLength);
            w.write(req, 0);
        });
    }

    // Builds the framed reply a gateway sends for a call: the call's servant,
    // function and iSeq, the return code under "" and rsp under "tRsp".
    template <class T>
    static std::string encodeReply(const std::string& servant, const std::string& func, int32_t seq,
                                   int32_t ret, const T& rsp) {
        WupPacket packet;
        packet.ServantName = servant;
        packet.FuncName = func;
        packet.iSeq = seq;
        packet.put(std::string(), ret);
        packet.put("tRsp", rsp);
        std::string out;
        packet.encodePacket(out);
        return out;
    }

  private:
    void checkNames() const;
    // A length that the wire carries as a 32-bit count; longer ones throw.
    static uint32_t checkedLength(uint64_t n);

    // Sizes the framed packet whose vBody holds bodyLength bytes, which
    // writeBody writes, and appends it to out, written in place.
    template <class Body>
    void encodeFramed(std::string& out, uint64_t bodyLength, Body&& writeBody) const {
        const uint32_t body = checkedLength(bodyLength);
        JceSizer fields;
        writeFields(fields, body, [body](JceSizer& w) { w.writeBuf(nullptr, body); });
        const uint32_t total = checkedLength(fields.size() + 4);
        const size_t start = out.size();
        out.resize(start + total);
        try {
            JceSpanWriter w(out.data() + start, total);
            const char prefix[4] = {static_cast<char>(total >> 24), static_cast<char>(total >> 16),
                                    static_cast<char>(total >> 8), static_cast<char>(total)};
            w.writeBuf(prefix, 4);
            writeFields(w, body, writeBody);
        } catch (...) {
            out.resize(start);
            throw;
        }
    }

    // The header fields in tag order, with bodyLength bytes of attribute map
    // in vBody, which writeBody writes.
    template <class W, class Body>
    void writeFields(W& w, uint32_t bodyLength, Body&& writeBody) const {
        w.write(iPacketVer, 1);
        w.write(cPacketKind, 2);
        w.write(iMsgKind, 3);
        w.write(iSeq, 4);
        w.write(std::string_view(ServantName), 5);
        w.write(std::string_view(FuncName), 6);
        w.writeBytesHead(static_cast<int32_t>(bodyLength), 7);
        writeBody(w);
        w.write(iTimeout, 8);
        w.write(mContext, 9);
        w.write(mStatus, 10);
    }

    // An attribute map of one name with one type entry, up to the entry's
    // valueLength bytes.
    template <class W>
    static void writeAttributeHead(W& w, std::string_view name, std::string_view type,
                                   uint32_t valueLength) {
        w.writeHead(JceType::Map, 0);
        w.write(int32_t{1}, 0);
        w.write(name, 0);
        w.writeHead(JceType::Map, 1);
        w.write(int32_t{1}, 0);
        w.write(type, 0);
        w.writeBytesHead(static_cast<int32_t>(valueLength), 1);
    }

    // Where a reply's return code and result sit inside the reply bytes.
    struct ReplyView {
        int32_t seq = 0;
        std::string_view code;
        std::string_view rsp;
    };
    // Validates the whole reply as decodePacket does and finds the two
    // attributes as get does, without copying the body or the values. False
    // when a byte array uses the List form; decodeReply then decodes the
    // packet the ordinary way. Throws whatever decodePacket or get would.
    static bool locateReply(const char* data, size_t length, std::string_view rspType,
                            ReplyView& out);
};

}  // namespace taf

#endif  // VELMORA_CODEC_WUP_PACKET_H_
