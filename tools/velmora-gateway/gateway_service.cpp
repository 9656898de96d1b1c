#include "gateway_service.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <random>
#include <utility>

#include "codec/wup_packet.h"
#include "kova_json.h"
#include "messages/kova.h"
#include "netmod/proxy_list.h"

namespace {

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
                                    const std::string& guidHeader, uint64_t connection) {
    try {
        return answer(body, peer, guidHeader, connection);
    } catch (const std::exception& e) {
        return failure(400, std::string("bad request: ") + e.what(),
                       "request of " + std::to_string(body.size()) + " bytes from " + peer);
    } catch (...) {
        return failure(400, "bad request", "request from " + peer);
    }
}

GatewayReply GatewayService::answer(const std::string& body, const std::string& peer,
                                    const std::string& guid, uint64_t connection) {
    taf::WupPacket packet;
    packet.decodePacket(body.data(), body.size());
    const std::string& func = packet.FuncName;
    const std::string who = func + " iSeq=" + std::to_string(packet.iSeq) +
                            " servant=" + packet.ServantName + " from " + peer +
                            (guid.empty() ? std::string(" (no Kv-Guid)") : " Kv-Guid=" + guid);
    velmora::Json record =
        velmora::Json::object({{"time", static_cast<long long>(std::time(nullptr))},
                               {"servant", packet.ServantName},
                               {"function", func},
                               {"iSeq", packet.iSeq},
                               {"kvGuid", guid}});
    if (connection != 0) record["connection"] = static_cast<long long>(connection);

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
        // The launch record keeps what tells one client from another.
        record["request"] = velmora::Json::object({{"iField0", req.tClient.iField0},
                                                   {"iField1", req.tClient.iField1},
                                                   {"sMachineId", req.tClient.tApp.sMachineId}});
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
        record["request"] = velmora::toJson(req);
    } else if (func == "getInfoFromCdnVG" || func == "reportDetailV2") {
        velmora::Json request;
        if (func == "getInfoFromCdnVG") {
            KOVA::GetInfoFromCdnVGReq req;
            packet.get("tReq", req);
            request = velmora::toJson(req);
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
            std::string names;
            for (const KOVA::MetricDetail& d : req.vDetail)
                names += (names.empty() ? "" : ",") + d.sMetricName;
            // The user's fields the client leaves empty are not recorded.
            request = velmora::Json::object(
                {{"lUid", req.tUser.lUid},
                 {"sUserAgent", req.tUser.sUserAgent},
                 {"vDetail", velmora::jsonArray(
                                 req.vDetail, [](const auto& d) { return velmora::toJson(d); })}});
            reply.summary = who + " metrics=" + names;
        }
        taf::WupPacket out;
        out.ServantName = packet.ServantName;
        out.FuncName = func;
        out.iSeq = packet.iSeq;
        out.put(std::string(), int32_t{0});
        out.encodePacket(reply.body);
        reply.summary += " -> 0";
        record["request"] = std::move(request);
    } else {
        return failure(404, "unknown function \"" + func + "\"", who);
    }
    reply.record = velmora::compactJson(record);
    return reply;
}
