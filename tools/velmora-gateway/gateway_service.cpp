#include "gateway_service.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <random>
#include <sstream>

#include "codec/wup_packet.h"
#include "messages/kova.h"
#include "netmod/proxy_list.h"

namespace {

// A minimal JSON object writer for the request records.
class JsonObject {
  public:
    JsonObject& field(const char* key, const std::string& value) {
        key_(key);
        quote(value);
        return *this;
    }
    JsonObject& field(const char* key, const char* value) { return field(key, std::string(value)); }
    template <class N>
    JsonObject& number(const char* key, N value) {
        key_(key);
        out_ << value;
        return *this;
    }
    JsonObject& raw(const char* key, const std::string& json) {
        key_(key);
        out_ << json;
        return *this;
    }
    JsonObject& strings(const char* key, const std::vector<std::string>& values) {
        key_(key);
        out_ << '[';
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) out_ << ',';
            quote(values[i]);
        }
        out_ << ']';
        return *this;
    }
    std::string str() const { return "{" + out_.str() + "}"; }

    static std::string array(const std::vector<std::string>& objects) {
        std::string s = "[";
        for (size_t i = 0; i < objects.size(); ++i) s += (i ? "," : "") + objects[i];
        return s + "]";
    }

  private:
    void key_(const char* key) {
        if (!first_) out_ << ',';
        first_ = false;
        quote(key);
        out_ << ':';
    }
    void quote(const std::string& s) {
        out_ << '"';
        for (unsigned char c : s) {
            switch (c) {
                case '"':
                    out_ << "\\\"";
                    break;
                case '\\':
                    out_ << "\\\\";
                    break;
                case '\n':
                    out_ << "\\n";
                    break;
                case '\r':
                    out_ << "\\r";
                    break;
                case '\t':
                    out_ << "\\t";
                    break;
                default:
                    if (c < 0x20 || c >= 0x7F) {
                        char esc[8];
                        std::snprintf(esc, sizeof esc, "\\u%04x", c);
                        out_ << esc;
                    } else {
                        out_ << static_cast<char>(c);
                    }
            }
        }
        out_ << '"';
    }

    std::ostringstream out_;
    bool first_ = true;
};

std::string hexBytes(const taf::JceBytes& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (char c : bytes) {
        s += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
        s += kHex[static_cast<unsigned char>(c) & 0xF];
    }
    return s;
}

tafNetMod::SlaveProxyInfo toSlave(const GatewayProxy& p) {
    tafNetMod::SlaveProxyInfo s;
    s.ip = GatewayService::parseIp(p.ip);
    s.portsA = p.ports;
    return s;
}

tafNetMod::StreamAllocateInfo allocationOf(const GatewayStream& stream) {
    tafNetMod::StreamAllocateInfo info;
    info.streamGroupId.id64 = stream.group;
    for (const GatewayProxy& p : stream.proxies) info.videoProxyInfos.push_back(toSlave(p));
    return info;
}

GatewayReply failure(int status, const std::string& why, const std::string& what) {
    GatewayReply r;
    r.status = status;
    r.body = why + "\n";
    r.summary = what + " -> " + std::to_string(status) + " (" + why + ")";
    return r;
}

std::string requestJson(const KOVA::VGReqFields& req) {
    return JsonObject()
        .number("lUid", req.lUid)
        .number("iField1", req.iField1)
        .number("iField2", req.iField2)
        .number("lField3", req.lField3)
        .number("iField4", req.iField4)
        .number("iField5", req.iField5)
        .field("sMsg", hexBytes(req.sMsg))
        .number("lField7", req.lField7)
        .field("sProtoName", req.sProtoName)
        .number("lField9", req.lField9)
        .strings("vStreamName", req.vStreamName)
        .str();
}

}  // namespace

GatewayConfig GatewayConfig::builtIn() {
    GatewayConfig c;
    c.launchProxies.push_back({1, {"192.0.2.10:4001", "192.0.2.11:4001"}});
    c.launchProxies.push_back({2, {"198.51.100.20:8080"}});
    c.streams.push_back({"*", 1001, {{"192.0.2.10", {80, 443}}, {"192.0.2.11", {80}}}});
    return c;
}

uint32_t GatewayService::parseIp(const std::string& dotted) {
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(dotted.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return 0;
    if (a > 255 || b > 255 || c > 255 || d > 255) return 0;
    return a | (b << 8) | (c << 16) | (d << 24);
}

std::string GatewayService::freshGuid() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(engine()),
                  static_cast<unsigned long long>(engine()));
    return text;
}

const GatewayStream* GatewayService::streamFor(const std::string& name) const {
    const GatewayStream* fallback = nullptr;
    for (const GatewayStream& s : config_.streams) {
        if (s.name == name) return &s;
        if (s.name == "*" && !fallback) fallback = &s;
    }
    return fallback;
}

GatewayReply GatewayService::handle(const std::string& body, const std::string& peer,
                                    const std::string& guidHeader) {
    try {
        return answer(body, peer, guidHeader);
    } catch (const std::exception& e) {
        return failure(400, std::string("bad request: ") + e.what(),
                       "request of " + std::to_string(body.size()) + " bytes from " + peer);
    } catch (...) {
        return failure(400, "bad request", "request from " + peer);
    }
}

GatewayReply GatewayService::answer(const std::string& body, const std::string& peer,
                                    const std::string& guid) {
    taf::WupPacket packet;
    packet.decodePacket(body.data(), body.size());
    const std::string& func = packet.FuncName;
    const std::string who = func + " iSeq=" + std::to_string(packet.iSeq) +
                            " servant=" + packet.ServantName + " from " + peer +
                            (guid.empty() ? std::string(" (no Kv-Guid)") : " Kv-Guid=" + guid);
    JsonObject record;
    record.number("time", static_cast<long long>(std::time(nullptr)))
        .field("servant", packet.ServantName)
        .field("function", func)
        .number("iSeq", packet.iSeq)
        .field("kvGuid", guid);

    GatewayReply reply;
    if (func == "doLaunch") {
        KOVA::LiveLaunchReq req;
        packet.get("tReq", req);
        KOVA::LiveLaunchRsp rsp;
        rsp.sGuid = freshGuid();
        rsp.iTime = static_cast<int32_t>(std::time(nullptr));
        for (const GatewayLaunchProxy& p : config_.launchProxies) {
            KOVA::LiveProxyEntry e;
            e.eProxyType = p.type;
            e.sProxy = p.addresses;
            rsp.vProxyList.push_back(std::move(e));
        }
        rsp.sClientIp = peer;
        reply.body = taf::WupPacket::encodeReply(packet.ServantName, func, packet.iSeq, 0, rsp);
        reply.summary = who + " machineId=" + req.tClient.tApp.sMachineId + " -> guid " + rsp.sGuid;
        record.raw("request", JsonObject()
                                  .number("iField0", req.tClient.iField0)
                                  .number("iField1", req.tClient.iField1)
                                  .field("sMachineId", req.tClient.tApp.sMachineId)
                                  .str());
    } else if (func == "GetInfoFromVG") {
        KOVA::GetInfoFromVGReq req;
        packet.get("tReq", req);
        const std::string_view inner(req.sMsg.data(), req.sMsg.size());
        const uint32_t uri = tafNetMod::FrameUri(inner);
        uint16_t resultCode = 0;
        KOVA::GetInfoFromVGRsp rsp;
        rsp.lUid = req.lUid;
        rsp.ServerId = 1;
        rsp.sProtoName = req.sProtoName;
        std::string frame, detail;
        if (uri == tafNetMod::kUriPresenterProxyListReq) {
            tafNetMod::PPresenterGetProxyListReq in;
            tafNetMod::UnpackMessage(inner, in, resultCode);
            tafNetMod::PPresenterGetProxyListRsp out;
            out.uid = in.uid;
            out.clientAppId = in.clientAppId;
            out.clientType = in.clientType;
            out.sendTime = in.sendTime;
            if (const GatewayStream* s = streamFor("*"))
                out.allocations.push_back(allocationOf(*s));
            frame = tafNetMod::PackMessage(out, tafNetMod::kUriPresenterProxyListRsp);
            rsp.iUri = tafNetMod::kUriPresenterProxyListRsp;
            detail = " presenter uid=" + std::to_string(in.uid);
        } else if (uri == tafNetMod::kUriAudienceProxyListReq) {
            tafNetMod::PAudienceGetProxyListReq in;
            tafNetMod::UnpackMessage(inner, in, resultCode);
            tafNetMod::PAudienceGetProxyListRsp out;
            out.uid = in.uid;
            out.clientAppId = in.clientAppId;
            out.clientType = in.clientType;
            out.sendTime = in.sendTime;
            std::vector<std::string> names = in.streamNames;
            if (names.empty()) names.push_back("");
            for (const std::string& name : names)
                if (const GatewayStream* s = streamFor(name))
                    out.allocationsByStream[name].push_back(allocationOf(*s));
            frame = tafNetMod::PackMessage(out, tafNetMod::kUriAudienceProxyListRsp);
            rsp.iUri = tafNetMod::kUriAudienceProxyListRsp;
            detail = " audience uid=" + std::to_string(in.uid) +
                     " streams=" + std::to_string(in.streamNames.size());
        } else {
            return failure(400, "unknown inner request uri " + std::to_string(uri), who);
        }
        rsp.sMsg.assign(frame.begin(), frame.end());
        reply.body = taf::WupPacket::encodeReply(packet.ServantName, func, packet.iSeq, 0, rsp);
        reply.summary = who + detail + " -> " + std::to_string(frame.size()) + " byte proxy list";
        record.raw("request", requestJson(req));
    } else if (func == "getInfoFromCdnVG" || func == "reportDetailV2") {
        std::string requestText;
        if (func == "getInfoFromCdnVG") {
            KOVA::GetInfoFromCdnVGReq req;
            packet.get("tReq", req);
            requestText = requestJson(req);
            tafNetMod::PCDNGetProxyListReq inner;
            uint16_t resultCode = 0;
            tafNetMod::UnpackMessage(std::string_view(req.sMsg.data(), req.sMsg.size()), inner,
                                     resultCode);
            reply.summary =
                who + " p2p uid=" + std::to_string(inner.uid) +
                " stream=" + (inner.cdnGroups.empty() ? std::string() : inner.cdnGroups[0].name) +
                " code=" + std::to_string(inner.cdnGroups.empty() ? 0 : inner.cdnGroups[0].code);
        } else {
            KOVA::MetricDetailSet req;
            packet.get("tReq", req);
            std::vector<std::string> details;
            std::string names;
            for (const KOVA::MetricDetail& d : req.vDetail) {
                std::vector<std::string> dims, fields;
                for (const auto& dim : d.vDimension)
                    dims.push_back(
                        JsonObject().field("sName", dim.sName).field("sValue", dim.sValue).str());
                for (const auto& f : d.vField)
                    fields.push_back(
                        JsonObject().field("sName", f.sName).number("dValue", f.dValue).str());
                details.push_back(JsonObject()
                                      .field("sMetricName", d.sMetricName)
                                      .number("lTime", d.lTime)
                                      .raw("vDimension", JsonObject::array(dims))
                                      .raw("vField", JsonObject::array(fields))
                                      .str());
                names += (names.empty() ? "" : ",") + d.sMetricName;
            }
            requestText = JsonObject()
                              .number("lUid", req.tUser.lUid)
                              .field("sUserAgent", req.tUser.sUserAgent)
                              .raw("vDetail", JsonObject::array(details))
                              .str();
            reply.summary = who + " metrics=" + names;
        }
        taf::WupPacket out;
        out.ServantName = packet.ServantName;
        out.FuncName = func;
        out.iSeq = packet.iSeq;
        out.put(std::string(), int32_t{0});
        out.encodePacket(reply.body);
        reply.summary += " -> 0";
        record.raw("request", requestText);
    } else {
        return failure(404, "unknown function \"" + func + "\"", who);
    }
    reply.record = record.str();
    return reply;
}
