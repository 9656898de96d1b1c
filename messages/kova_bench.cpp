// Request encoding and reply decoding of the proxy-list and launch calls, as
// the client does them once per request, beside protobuf doing the same with
// the same values (kova_bench.proto). Compare them in one interleaved run:
//
//   kova_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//              --benchmark_report_aggregates_only=true
//
// and read the "_min" rows (the best round of each).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/wup_packet.h"
#include "messages/kova.h"
#include "messages/kova_bench.pb.h"

namespace {

double Best(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

KOVA::GetInfoFromVGReq VpListRequest() {
    KOVA::GetInfoFromVGReq req;
    req.lUid = 1234567890123LL;
    req.iField1 = 1;
    req.iField2 = 2;
    req.lField3 = 203;
    req.iField4 = 204;
    req.iField5 = 205;
    req.sMsg.assign(200, 'm');
    req.lField7 = 206;
    req.sProtoName = "zq";
    req.vStreamName = {"stream-main-1080p", "stream-backup-720p"};
    return req;
}

KOVA::LiveLaunchRsp LaunchRsp() {
    KOVA::LiveLaunchRsp rsp;
    rsp.sGuid = "0f4c2a8e6b1d4e7f9a3c5b2d8e1f7a6c";
    rsp.iTime = 1700000000;
    for (int i = 0; i < 10; ++i) {
        KOVA::LiveProxyEntry e;
        e.eProxyType = i;
        for (int j = 0; j < 3; ++j)
            e.sProxy.push_back("10.20." + std::to_string(i) + "." + std::to_string(j) + ":8080");
        rsp.vProxyList.push_back(e);
    }
    rsp.eAccess = 1;
    rsp.sClientIp = "203.0.113.77";
    return rsp;
}

std::string LaunchReply() {
    return taf::WupPacket::encodeReply("bootstrap", "doLaunch", 7, 0, LaunchRsp());
}

std::string VpListReply() {
    KOVA::GetInfoFromVGRsp rsp;
    rsp.lUid = 1234567890123LL;
    rsp.ServerId = 42;
    rsp.sMsg.assign(4096, 'r');
    rsp.iUri = 0x81602;
    rsp.sProtoName = "zq";
    return taf::WupPacket::encodeReply("mediagateway", "GetInfoFromVG", 9, 0, rsp);
}

// --- the same values in protobuf ---

kova_bench::GetInfoFromVGReq ProtoVpListRequest(const KOVA::GetInfoFromVGReq& r) {
    kova_bench::GetInfoFromVGReq p;
    p.set_luid(r.lUid);
    p.set_ifield1(r.iField1);
    p.set_ifield2(r.iField2);
    p.set_lfield3(r.lField3);
    p.set_ifield4(r.iField4);
    p.set_ifield5(r.iField5);
    p.set_smsg(std::string(r.sMsg.begin(), r.sMsg.end()));
    p.set_lfield7(r.lField7);
    p.set_sprotoname(r.sProtoName);
    p.set_lfield9(r.lField9);
    for (const auto& s : r.vStreamName) p.add_vstreamname(s);
    return p;
}

void ProtoHeader(kova_bench::Packet& p, const std::string& servant, const std::string& func,
                 int32_t seq) {
    p.set_ipacketver(2);
    p.set_iseq(seq);
    p.set_servantname(servant);
    p.set_funcname(func);
}

std::string ProtoLaunchReply() {
    const KOVA::LiveLaunchRsp r = LaunchRsp();
    kova_bench::LiveLaunchRsp rsp;
    rsp.set_sguid(r.sGuid);
    rsp.set_itime(r.iTime);
    for (const auto& e : r.vProxyList) {
        auto* entry = rsp.add_vproxylist();
        entry->set_eproxytype(e.eProxyType);
        for (const auto& s : e.sProxy) entry->add_sproxy(s);
    }
    rsp.set_eaccess(r.eAccess);
    rsp.set_sclientip(r.sClientIp);
    kova_bench::ReturnCode code;
    code.set_value(0);

    kova_bench::Packet packet;
    ProtoHeader(packet, "bootstrap", "doLaunch", 7);
    (*packet.mutable_vbody())[""] = code.SerializeAsString();
    (*packet.mutable_vbody())["tRsp"] = rsp.SerializeAsString();
    return packet.SerializeAsString();
}

// The value stored under name, or null.
const std::string* ProtoAttribute(const kova_bench::Packet& packet, const std::string& name) {
    const auto named = packet.vbody().find(name);
    return named == packet.vbody().end() ? nullptr : &named->second;
}

// --- encoding a request ---

void BM_EncodeVpListRequest(benchmark::State& state) {
    const KOVA::GetInfoFromVGReq req = VpListRequest();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string body;
        taf::WupPacket::encodeRequest("mediagateway", "GetInfoFromVG", 17, req, body);
        bytes += body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_EncodeVpListRequest)->ComputeStatistics("min", Best);

void BM_EncodeVpListRequest_Protobuf(benchmark::State& state) {
    const kova_bench::GetInfoFromVGReq req = ProtoVpListRequest(VpListRequest());
    size_t bytes = 0;
    for (auto _ : state) {
        kova_bench::Packet packet;
        ProtoHeader(packet, "mediagateway", "GetInfoFromVG", 17);
        (*packet.mutable_vbody())["tReq"] = req.SerializeAsString();
        std::string body;
        packet.SerializeToString(&body);
        bytes += body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_EncodeVpListRequest_Protobuf)->ComputeStatistics("min", Best);

// --- decoding a reply ---

template <class Rsp>
void DecodeReply(benchmark::State& state, const std::string& reply) {
    for (auto _ : state) {
        Rsp rsp;
        int32_t seq = 0;
        const int32_t ret = taf::WupPacket::decodeReply(reply.data(), reply.size(), rsp, &seq);
        if (ret != 0) state.SkipWithError("reply did not decode");
        benchmark::DoNotOptimize(rsp);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * reply.size()));
}

void BM_DecodeLaunchReply(benchmark::State& state) {
    DecodeReply<KOVA::LiveLaunchRsp>(state, LaunchReply());
}
BENCHMARK(BM_DecodeLaunchReply)->ComputeStatistics("min", Best);

void BM_DecodeLaunchReply_Protobuf(benchmark::State& state) {
    const std::string reply = ProtoLaunchReply();
    const std::string kCode = "", kRsp = "tRsp";
    for (auto _ : state) {
        kova_bench::Packet packet;
        kova_bench::ReturnCode code;
        kova_bench::LiveLaunchRsp rsp;
        const std::string* codeBytes = nullptr;
        const std::string* rspBytes = nullptr;
        if (!packet.ParseFromString(reply) ||
            (codeBytes = ProtoAttribute(packet, kCode)) == nullptr ||
            (rspBytes = ProtoAttribute(packet, kRsp)) == nullptr ||
            !code.ParseFromString(*codeBytes) || !rsp.ParseFromString(*rspBytes) ||
            code.value() != 0) {
            state.SkipWithError("reply did not decode");
        }
        int32_t seq = packet.iseq();
        benchmark::DoNotOptimize(seq);
        benchmark::DoNotOptimize(rsp);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * reply.size()));
}
BENCHMARK(BM_DecodeLaunchReply_Protobuf)->ComputeStatistics("min", Best);

void BM_DecodeVpListReply(benchmark::State& state) {
    DecodeReply<KOVA::GetInfoFromVGRsp>(state, VpListReply());
}
BENCHMARK(BM_DecodeVpListReply)->ComputeStatistics("min", Best);

}  // namespace

BENCHMARK_MAIN();
