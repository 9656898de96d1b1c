#include "body_decoder.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <set>
#include <vector>

#include "codec/jce.h"
#include "kova_json.h"
#include "messages/kova.h"
#include "netmod/proxy_list.h"
#include "protocol/located_jce.h"
#include "proxy_list_json.h"

namespace velmora {
namespace {

std::string_view view(const taf::JceBytes& bytes) {
    return std::string_view(bytes.data(), bytes.size());
}

std::string quoted(std::string_view s) {
    std::string out;
    appendJsonString(out, s);
    return out;
}

// readPiece, saying what a read that ran off the end of the bytes expected.
template <class Step>
void readLocated(const std::string& what, const Piece& piece, Step&& step) {
    readPiece(what, piece, [&](taf::JceReader& r) {
        try {
            step(r);
        } catch (const taf::JceDecodeMismatch&) {
            throw;
        } catch (const taf::JceDecodeRequireNotExist&) {
            throw;
        } catch (const taf::JceDecodeInvalidValue&) {
            throw;
        } catch (const taf::JceDecodeException& e) {
            throw taf::JceDecodeException(std::string("expected more bytes (") + e.what() + ")");
        }
    });
}

// One type entry of the attribute map, where its value lies.
struct Attribute {
    std::string_view name;
    std::string_view type;
    Piece value;
};

// The inner proxy-list message kinds, by frame URI.
struct InnerKind {
    uint32_t uri;
    const char* message;
    const char* role;
    const char* direction;
};
constexpr InnerKind kInnerKinds[] = {
    {tafNetMod::kUriPresenterProxyListReq, "PPresenterGetProxyListReq", "presenter", "request"},
    {tafNetMod::kUriPresenterProxyListRsp, "PPresenterGetProxyListRsp", "presenter", "reply"},
    {tafNetMod::kUriAudienceProxyListReq, "PAudienceGetProxyListReq", "audience", "request"},
    {tafNetMod::kUriAudienceProxyListRsp, "PAudienceGetProxyListRsp", "audience", "reply"},
    {tafNetMod::kUriCdnProxyListReq, "PCDNGetProxyListReq", "p2p cdn", "request"},
};

class BodyDecoder {
  public:
    explicit BodyDecoder(std::string_view body) : body_(body) {}

    Json decode();

  private:
    std::vector<std::vector<Attribute>> readAttributes(const Piece& map,
                                                       std::vector<std::string_view>& names);
    Json attributeValue(std::string_view func, const Attribute& a);
    template <class T>
    T readStruct(const Attribute& a);
    // A video-gateway structure whose byte array at tag holds the inner message.
    template <class T>
    Json gatewayStruct(const Attribute& a, uint8_t tag);
    Json innerMessage(const Piece& msg) const;
    template <class Message>
    Json unpackInner(const Piece& msg, const InnerKind& kind) const;

    std::string_view body_;
    PieceReader pieces_;
};

Json BodyDecoder::decode() {
    const size_t size = body_.size();
    checkPacketLength(body_.data(), size);
    if (size - 4 > UINT32_MAX) failAt("packet beyond 4 GiB", 0);

    int16_t version = 0;
    int8_t packetKind = 0;
    int32_t msgKind = 0, seq = 0, timeout = 0;
    std::string_view servant, func;
    std::map<std::string, std::string> context, status;
    const Piece packet{body_.substr(4), 4, true};
    Piece map;
    readLocated("packet", packet, [&](taf::JceReader& r) {
        r.read(version, 1, true);
        r.read(packetKind, 2, false);
        r.read(msgKind, 3, false);
        r.read(seq, 4, true);
        r.readView(servant, 5, true);
        r.readView(func, 6, true);
        map = pieces_.bytesField(r, packet, 7);
        r.read(timeout, 8, false);
        r.read(context, 9, false);
        r.read(status, 10, false);
    });
    std::vector<std::string_view> names;
    const std::vector<std::vector<Attribute>> attributes = readAttributes(map, names);

    bool request = false, reply = false;
    for (std::string_view name : names) {
        request = request || name == "tReq";
        reply = reply || name.empty() || name == "tRsp";
    }
    Json values = Json::object();
    for (size_t i = 0; i < names.size(); ++i) {
        Json types = Json::object();
        for (const Attribute& a : attributes[i])
            types[std::string(a.type)] = attributeValue(func, a);
        values[std::string(names[i])] = std::move(types);
    }
    Json contextJson = Json::object(), statusJson = Json::object();
    for (const auto& [k, v] : context) contextJson[k] = v;
    for (const auto& [k, v] : status) statusJson[k] = v;

    return Json::object({{"packet", request == reply ? "unknown"
                                    : request        ? "request"
                                                     : "reply"},
                         {"length", size},
                         {"iPacketVer", version},
                         {"cPacketKind", packetKind},
                         {"iMsgKind", msgKind},
                         {"iSeq", seq},
                         {"ServantName", servant},
                         {"FuncName", func},
                         {"iTimeout", timeout},
                         {"mContext", std::move(contextJson)},
                         {"mStatus", std::move(statusJson)},
                         {"attributes", std::move(values)}});
}

// The attribute map in wire order: the names, and the type entries of each.
// A repeated name, or a repeated type name under one name, keeps its first
// entry, as the packet's own reader does.
std::vector<std::vector<Attribute>> BodyDecoder::readAttributes(
    const Piece& map, std::vector<std::string_view>& names) {
    std::vector<std::vector<Attribute>> out;
    std::set<std::string_view> seenNames;
    readLocated("attribute map", map, [&](taf::JceReader& r) {
        const int32_t count = mapCount(r, 0);
        for (int32_t i = 0; i < count; ++i) {
            std::string_view name;
            r.readView(name, 0, true);
            const bool repeated = !seenNames.insert(name).second;
            if (!repeated) {
                names.push_back(name);
                out.emplace_back();
            }
            std::set<std::string_view> seenTypes;
            const int32_t types = mapCount(r, 1);
            for (int32_t j = 0; j < types; ++j) {
                std::string_view type;
                r.readView(type, 0, true);
                const Piece value = pieces_.bytesField(r, map, 1);
                if (!repeated && seenTypes.insert(type).second)
                    out.back().push_back({name, type, value});
            }
        }
    });
    return out;
}

template <class T>
T BodyDecoder::readStruct(const Attribute& a) {
    T v;
    readLocated("attribute " + quoted(a.name) + " (" + std::string(a.type) + ")", a.value,
                [&](taf::JceReader& r) { r.read(v, 0, true); });
    return v;
}

template <class T>
Json BodyDecoder::gatewayStruct(const Attribute& a, uint8_t tag) {
    const T v = readStruct<T>(a);
    return toJson(v, innerMessage(locateStructBytes(a.value, tag, view(v.sMsg))));
}

// Values are decoded by function, attribute name and type name, as the
// client and the gateway pair them; the servant is not looked at, as the
// client routes replies by function alone. Anything else is shown as hex.
Json BodyDecoder::attributeValue(std::string_view func, const Attribute& a) {
    const std::string_view name = a.name, type = a.type;
    if (name.empty() && type == "int32") {
        int32_t code = 0;
        readLocated("attribute \"\" (int32)", a.value,
                    [&](taf::JceReader& r) { r.read(code, 0, true); });
        return code;
    }
    if (func == "doLaunch") {
        if (name == "tReq" && type == KOVA::LiveLaunchReq::typeName())
            return toJson(readStruct<KOVA::LiveLaunchReq>(a));
        if (name == "tRsp" && type == KOVA::LiveLaunchRsp::typeName())
            return toJson(readStruct<KOVA::LiveLaunchRsp>(a));
    } else if (func == "GetInfoFromVG") {
        if (name == "tReq" && type == KOVA::GetInfoFromVGReq::typeName())
            return gatewayStruct<KOVA::GetInfoFromVGReq>(a, 6);
        if (name == "tRsp" && type == KOVA::GetInfoFromVGRsp::typeName())
            return gatewayStruct<KOVA::GetInfoFromVGRsp>(a, 2);
    } else if (func == "getInfoFromCdnVG") {
        if (name == "tReq" && type == KOVA::GetInfoFromCdnVGReq::typeName())
            return gatewayStruct<KOVA::GetInfoFromCdnVGReq>(a, 6);
    } else if (func == "reportDetailV2") {
        if (name == "tReq" && type == KOVA::MetricDetailSet::typeName())
            return toJson(readStruct<KOVA::MetricDetailSet>(a));
    }
    return hexJson(a.value.bytes);
}

// The proxy-list frame in sMsg, chosen by its URI (the frame's second u32);
// a frame of another URI, or too short to hold one, is shown as hex.
Json BodyDecoder::innerMessage(const Piece& msg) const {
    const uint32_t uri = tafNetMod::FrameUri(msg.bytes);
    for (const InnerKind& kind : kInnerKinds) {
        if (uri != kind.uri) continue;
        switch (uri) {
            case tafNetMod::kUriPresenterProxyListReq:
                return unpackInner<tafNetMod::PPresenterGetProxyListReq>(msg, kind);
            case tafNetMod::kUriPresenterProxyListRsp:
                return unpackInner<tafNetMod::PPresenterGetProxyListRsp>(msg, kind);
            case tafNetMod::kUriAudienceProxyListReq:
                return unpackInner<tafNetMod::PAudienceGetProxyListReq>(msg, kind);
            case tafNetMod::kUriAudienceProxyListRsp:
                return unpackInner<tafNetMod::PAudienceGetProxyListRsp>(msg, kind);
            default:
                return unpackInner<tafNetMod::PCDNGetProxyListReq>(msg, kind);
        }
    }
    return hexJson(msg.bytes);
}

// A frame whose length field disagrees with sMsg, or a message that runs out
// of bytes before its last field, does not decode. Bytes after the last field
// are shown as "trailing".
template <class Message>
Json BodyDecoder::unpackInner(const Piece& msg, const InnerKind& kind) const {
    const std::string what = std::string("proxy list ") + kind.message;
    if (msg.bytes.size() < 10) {
        failAt(what + ": expected the 10-byte frame head, sMsg has " +
                   std::to_string(msg.bytes.size()) + " bytes",
               msg.at(msg.bytes.size()));
    }
    tafNetMod::Unpack up(msg.bytes.data(), msg.bytes.size());
    const uint32_t declared = up.PopU32();
    if (declared != msg.bytes.size()) {
        failAt(what + ": frame length " + std::to_string(declared) + " does not match the " +
                   std::to_string(msg.bytes.size()) + " bytes of sMsg",
               msg.at(0));
    }
    up.PopU32();
    const uint16_t resultCode = up.PopU16();
    Message m;
    m.unmarshal(up);
    if (up.error()) {
        failAt(what + ": expected more bytes, the message ends before its last field",
               msg.at(msg.bytes.size()));
    }
    char uriText[16];
    std::snprintf(uriText, sizeof uriText, "0x%x", kind.uri);
    Json out = Json::object({{"length", declared},
                             {"uri", uriText},
                             {"resultCode", resultCode},
                             {"message", kind.message},
                             {"role", kind.role},
                             {"direction", kind.direction},
                             {"body", toJson(m)}});
    if (up.remaining() != 0)
        out["trailing"] = hexJson(msg.bytes.substr(msg.bytes.size() - up.remaining()));
    return out;
}

}  // namespace

DecodeResult<std::string> decodeBodyToJson(std::string_view body) {
    return decodeLocated<std::string>(
        [&] { return prettyJson(BodyDecoder(body).decode()) + "\n"; });
}

}  // namespace velmora
