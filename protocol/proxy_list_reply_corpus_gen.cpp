// Writes the seed corpus of proxy_list_reply_fuzz from encoded replies:
//     proxy_list_reply_corpus_gen <repository root>
// into protocol/corpus/proxy_list_reply_fuzz.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "codec/wup_packet.h"
#include "messages/kova.h"
#include "netmod/proxy_list.h"

namespace fs = std::filesystem;

namespace {

// Creates the directory if needed and writes bytes as the named file, replacing any earlier one.
void Save(const fs::path& dir, const std::string& name, const std::string& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
}

// A full reply with return code ret, request id 2 and msg as sMsg; an empty msg gives an sMsg with
// no frame.
std::string Reply(int32_t ret, const std::string& msg) {
    KOVA::GetInfoFromVGRsp rsp;
    rsp.lUid = 10001;
    rsp.ServerId = 1;
    rsp.sMsg.assign(msg.begin(), msg.end());
    rsp.sProtoName = "zq";
    return taf::WupPacket::encodeReply("mediagateway", "GetInfoFromVG", 2, ret, rsp);
}

// One group with two identical proxies, each with two ports in portsA, one in portsB and an
// addrMap entry at key 1.
tafNetMod::StreamAllocateInfo Allocation(uint64_t group, uint32_t ip) {
    tafNetMod::StreamAllocateInfo a;
    a.streamGroupId.id64 = group;
    tafNetMod::SlaveProxyInfo p;
    p.ip = ip;
    p.portsA = {80, 443};
    p.portsB = {8080};
    p.addrMap = {{1, ip + 1}};
    a.videoProxyInfos = {p, p};
    a.extra = "e";
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <repository root>\n", argv[0]);
        return 2;
    }
    // The corpus path is taken relative to the given repository root.
    const fs::path dir = fs::path(argv[1]) / "protocol/corpus/proxy_list_reply_fuzz";

    tafNetMod::PPresenterGetProxyListRsp presenter;
    presenter.uid = 10001;
    presenter.allocations = {Allocation(1001, 0x0A0200C0)};
    presenter.clientAppId = 66;
    tafNetMod::PAudienceGetProxyListRsp audience;
    audience.uid = 10001;
    audience.allocationsByStream["stream-a"] = {Allocation(1001, 0x0A0200C0)};
    audience.allocationsByStream["stream-b"] = {Allocation(1002, 0x0B0200C0), Allocation(3, 1)};
    audience.clientAppId = 110;

    Save(dir, "presenter",
         Reply(0, tafNetMod::PackMessage(presenter, tafNetMod::kUriPresenterProxyListRsp)));
    Save(dir, "audience",
         Reply(0, tafNetMod::PackMessage(audience, tafNetMod::kUriAudienceProxyListRsp)));
    // An audience list with no streams.
    Save(dir, "empty_audience",
         Reply(0, tafNetMod::PackMessage(tafNetMod::PAudienceGetProxyListRsp{},
                                         tafNetMod::kUriAudienceProxyListRsp)));
    // A failed call that still carries a result, with an empty sMsg.
    Save(dir, "error_code", Reply(-5, ""));

    // A packet holding only the "" return-code attribute and no tRsp, which the decoder accepts
    // only because the code is non-zero.
    taf::WupPacket codeOnly;
    codeOnly.ServantName = "mediagateway";
    codeOnly.FuncName = "GetInfoFromVG";
    codeOnly.iSeq = 3;
    codeOnly.put(std::string(), int32_t{-3});
    std::string bytes;
    codeOnly.encodePacket(bytes);
    Save(dir, "error_code_alone", bytes);
    return 0;
}
