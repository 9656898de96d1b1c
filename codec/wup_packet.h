// The WUP packet: the call header (servant, function, request id) and the
// attribute map that carries the call's values, JCE-encoded.
//
// Request:
//     taf::WupPacket p;
//     p.ServantName = "bootstrap"; p.FuncName = "doLaunch"; p.iSeq = id;
//     p.put("tReq", req);
//     std::string body;
//     p.encodePacket(body);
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

// The attribute map with type-checked access.
class UniAttribute {
  public:
    // name -> type name -> encoded value
    JceAttributeMap mData;

    // Stores the encoding of value (at tag 0) under name and the value's type
    // name, replacing bytes stored before under the same two names.
    template <class T>
    void put(const std::string& name, const T& value) {
        writer_.clear();
        writer_.write(value, 0);
        const std::string_view type = jceTypeName<T>();
        JceBytes& bytes = mData[name][std::string(type)];
        bytes.assign(writer_.data(), writer_.data() + writer_.size());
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

    JceWriter writer_;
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
    // std::runtime_error when ServantName or FuncName is empty.
    void encodePacket(std::string& out);

    // Reads the fields and the attribute map from a framed packet. The
    // length prefix is skipped. Throws std::runtime_error for fewer than 4
    // bytes and the taf::JceDecode* exceptions for malformed content.
    void decodePacket(const char* data, size_t length);
    void decodePacket(std::string_view bytes) { decodePacket(bytes.data(), bytes.size()); }

    // Decodes a reply: the return code under "" and the reply struct under
    // "tRsp"; stores the reply's iSeq in *seqOut when given. Any failure is
    // logged ("  error! ", level 4) and gives -1; reply may then be partly
    // filled and *seqOut is untouched.
    template <class T>
    static int32_t decodeReply(const char* data, size_t length, T& reply,
                               int32_t* seqOut = nullptr) {
        try {
            ReplyView view;
            if (locateReply(data, length, jceTypeName<T>(), view)) {
                JceReader reader(view.code.data(), static_cast<uint32_t>(view.code.size()));
                int32_t ret = 0;
                reader.read(ret, 0, true);
                reader.attach(view.rsp.data(), static_cast<uint32_t>(view.rsp.size()));
                reader.read(reply, 0, true);
                if (seqOut != nullptr) *seqOut = view.seq;
                return ret;
            }
            WupPacket packet;
            packet.decodePacket(data, length);
            int32_t ret = 0;
            packet.get(std::string(), ret);
            packet.get("tRsp", reply);
            if (seqOut != nullptr) *seqOut = packet.iSeq;
            return ret;
        } catch (...) {
            logReplyError();
            return -1;
        }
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
    // Writes the failure line to the process log (reply_error_log.cpp, which
    // only the client's library carries).
    static void logReplyError() noexcept;
};

}  // namespace taf

#endif  // VELMORA_CODEC_WUP_PACKET_H_
