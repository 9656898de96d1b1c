/*
 * Decodes a reply packet into a ProxyListReply and reports any failure with its offset in the
 * caller's bytes. ReplyDecoder::decode checks the length prefix and reads the packet struct to get
 * the attribute map (field 7) as a Piece. It walks that map keeping the entries named "" and
 * "tRsp", then reads the int32 return code and the GetInfoFromVGRsp result. The result's sMsg is
 * placed back in the input by locateStructBytes and unpacked by readProxyList according to its
 * frame URI. Pieces may point into copies held by pieces_, so they are used only while the decoder
 * lives.
 */
#include "velmora/proxy_list_reply.h"

#include <exception>
#include <string_view>
#include <utility>

#include "codec/jce.h"
#include "codec/wup_packet.h"
#include "messages/kova.h"
#include "netmod/proxy_list.h"
#include "protocol/located_jce.h"

namespace velmora {
namespace {

class ReplyDecoder {
  public:
    ReplyDecoder(const char* data, size_t size) : data_(data), size_(size) {}

    ProxyListReply decode();

  private:
    // One attribute name the reply is read for, and its type entries.
    struct Attribute {
        explicit Attribute(std::string_view name, std::string_view type)
            : name(name), wanted(type), types(type) {}

        std::string_view name;
        std::string_view wanted;
        // Set by the first map entry with this name; a later entry with the same name is skipped.
        bool seen = false;
        taf::AttributeTypeMatch<Piece> types;

        // The value the attribute map chooses; a failure placed at the map.
        const Piece& resolve(const Piece& map) const;
    };

    void readProxyList(const Piece& msg, ProxyListReply& out) const;

    const char* data_;
    size_t size_;
    PieceReader pieces_;
};

const Piece& ReplyDecoder::Attribute::resolve(const Piece& map) const {
    // A missing or mismatched attribute has no byte of its own, so it is placed at the map's
    // start.
    if (!seen) failAt(taf::attributeNotFoundText(name, wanted), map.base);
    const Piece* value = types.match();
    if (value == nullptr) failAt(types.mismatchText(name), map.base);
    return *value;
}

Proxy publicProxy(const tafNetMod::SlaveProxyInfo& p) {
    Proxy out;
    out.ip = tafNetMod::DottedQuad(p.ip);
    out.portsA = p.portsA;
    out.portsB = p.portsB;
    // Addresses turn from wire words into dotted-quad text; addrMap keys are kept as they are.
    for (const auto& [kind, ip] : p.addrMap) out.addrMap.emplace(kind, tafNetMod::DottedQuad(ip));
    return out;
}

std::vector<StreamAllocation> publicAllocations(
    const std::vector<tafNetMod::StreamAllocateInfo>& in) {
    std::vector<StreamAllocation> out;
    out.reserve(in.size());
    for (const tafNetMod::StreamAllocateInfo& a : in) {
        StreamAllocation& group = out.emplace_back();
        const tafNetMod::StreamGroupID& id = a.streamGroupId;
        // Text() gives the id's text form, such as "1-0-3-1001-0-6" in the tests.
        group.streamGroupId = {id.byte1, id.byte2,  id.short1, id.id64,
                               id.word1, id.short2, id.Text()};
        for (const tafNetMod::SlaveProxyInfo& p : a.videoProxyInfos)
            group.videoProxyInfos.push_back(publicProxy(p));
        group.extra = a.extra;
    }
    return out;
}

template <class Rsp>
void copyListHead(const Rsp& r, ProxyListReply& out) {
    out.uid = r.uid;
    out.clientAppId = r.clientAppId;
    out.clientType = r.clientType;
    out.sendTime = r.sendTime;
    out.userArea = r.userArea;
    out.videoGroupId = r.videoGroupId;
    out.result = r.result;
    out.proxyType = r.proxyType;
}

// The inner proxy list; a frame whose length field disagrees with sMsg, or a
// list that runs out of bytes before its last field, is an error.
template <class Rsp>
Rsp unpackList(const Piece& msg, const char* kind) {
    Rsp rsp;
    uint16_t code = 0;
    bool readError = false;
    // UnpackMessage returns the frame's declared length and sets readError when the fields run
    // past the bytes.
    const uint32_t declared = tafNetMod::UnpackMessage(msg.bytes, rsp, code, &readError);
    // A length mismatch is reported first, at the start of sMsg; a short list is reported at its
    // end, base + size for an exact Piece.
    if (declared != msg.bytes.size()) {
        failAt(std::string("proxy list: the ") + kind + " reply's frame length " +
                   std::to_string(declared) + " does not match the " +
                   std::to_string(msg.bytes.size()) + " bytes of sMsg",
               msg.at(0));
    }
    if (readError) {
        failAt(std::string("proxy list: the ") + kind + " reply ends before its last field",
               msg.at(msg.bytes.size()));
    }
    return rsp;
}

void ReplyDecoder::readProxyList(const Piece& msg, ProxyListReply& out) const {
    // The URI (the frame's second u32) tells the kind; 0 for fewer than 8 bytes.
    switch (tafNetMod::FrameUri(msg.bytes)) {
        case tafNetMod::kUriPresenterProxyListRsp: {
            const auto rsp = unpackList<tafNetMod::PPresenterGetProxyListRsp>(msg, "presenter");
            out.kind = ProxyListKind::kPresenter;
            copyListHead(rsp, out);
            // The presenter list becomes one stream with an empty name.
            out.streams.push_back({std::string(), publicAllocations(rsp.allocations)});
            break;
        }
        case tafNetMod::kUriAudienceProxyListRsp: {
            const auto rsp = unpackList<tafNetMod::PAudienceGetProxyListRsp>(msg, "audience");
            out.kind = ProxyListKind::kAudience;
            copyListHead(rsp, out);
            // One stream per map entry, in the map's iteration order.
            for (const auto& [name, allocations] : rsp.allocationsByStream)
                out.streams.push_back({name, publicAllocations(allocations)});
            break;
        }
        // An unknown URI, including an sMsg under 8 bytes, is not an error: the reply keeps its
        // default head and no streams.
        default:
            out.kind = ProxyListKind::kNone;
    }
}

ProxyListReply ReplyDecoder::decode() {
    // Null with size 0 goes on to checkPacketLength, which reports it as too short.
    if (data_ == nullptr && size_ != 0) failAt("no bytes at the given address", 0);
    checkPacketLength(data_, size_);

    ProxyListReply reply;
    // The Piece skips the length prefix, so position 0 inside it is offset 4.
    const Piece packet{std::string_view(data_ + 4, size_ - 4), 4, true};
    Piece body;
    readPiece("packet", packet, [&](taf::JceReader& r) {
        int16_t version = 0;
        int8_t kind = 0;
        int32_t msgKind = 0;
        std::string_view servant, func;
        int32_t timeout = 0;
        std::map<std::string, std::string> context, status;
        // Fields are read in ascending tag order, since a search for a tag stops at the first
        // larger one, as the "no iSeq" test shows.
        r.read(version, 1, true);
        r.read(kind, 2, false);
        r.read(msgKind, 3, false);
        r.read(reply.requestId, 4, true);
        r.readView(servant, 5, true);
        r.readView(func, 6, true);
        // The attribute map; in the List form it is a copy, and failures inside it land at field
        // 7's start.
        body = pieces_.bytesField(r, packet, 7);
        r.read(timeout, 8, false);
        r.read(context, 9, false);
        r.read(status, 10, false);
    });

    Attribute code("", "int32");
    Attribute result("tRsp", KOVA::GetInfoFromVGRsp::typeName());
    readPiece("attribute map", body, [&](taf::JceReader& r) {
        const int32_t names = mapCount(r, 0);
        for (int32_t i = 0; i < names; ++i) {
            std::string_view name;
            r.readView(name, 0, true);
            // A repeated name keeps its first entry.
            Attribute* attribute = nullptr;
            for (Attribute* a : {&code, &result}) {
                if (name == a->name && !a->seen) {
                    a->seen = true;
                    attribute = a;
                }
            }
            const int32_t types = mapCount(r, 1);
            for (int32_t j = 0; j < types; ++j) {
                std::string_view type;
                r.readView(type, 0, true);
                // Every value is read, wanted or not, so the reader reaches the next entry.
                const Piece value = pieces_.bytesField(r, body, 1);
                if (attribute != nullptr) attribute->types.offer(type, value);
            }
        }
    });

    // The return code is required even when tRsp is present.
    readPiece("return code", code.resolve(body),
              [&](taf::JceReader& r) { r.read(reply.returnCode, 0, true); });
    // A failed call may come without its result.
    if (!result.seen && reply.returnCode != 0) return reply;
    // With return code 0 a missing tRsp fails here, as does a tRsp whose type does not match.
    const Piece& rspPiece = result.resolve(body);
    KOVA::GetInfoFromVGRsp rsp;
    readPiece("attribute tRsp", rspPiece, [&](taf::JceReader& r) { r.read(rsp, 0, true); });
    reply.lUid = rsp.lUid;
    reply.ServerId = rsp.ServerId;
    reply.iUri = rsp.iUri;
    reply.sProtoName = rsp.sProtoName;
    // sMsg is placed back in the input so inner failures point into the caller's bytes; when it
    // cannot be, they land at the start of the result's value.
    readProxyList(
        locateStructBytes(rspPiece, 2, std::string_view(rsp.sMsg.data(), rsp.sMsg.size())), reply);
    return reply;
}

}  // namespace

DecodeResult<ProxyListReply> decodeProxyListReply(const char* body, size_t size) {
    return decodeLocated<ProxyListReply>([&] { return ReplyDecoder(body, size).decode(); });
}

}  // namespace velmora
