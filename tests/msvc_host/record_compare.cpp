// record_compare A.jsonl B.jsonl: the proxy-list requests (GetInfoFromVG,
// getInfoFromCdnVG) in two records of velmora-gateway --record, line by line.
// Two values differ from run to run and are set to 0 first: the record's
// "time" and, inside sMsg, the inner request's send time (the tick count);
// the connection number is left out.
// sMsg is compared as bytes: decoded, checked to encode back to exactly its
// own bytes, and encoded again with the send time 0. Everything else must be
// the same text. Exit code 0 when it all is.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/testing/hex.h"
#include "netmod/marshal.h"
#include "netmod/proxy_list.h"

namespace {

std::string lowerHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

template <class Message>
std::string withoutSendTime(const std::string& frame, uint32_t uri) {
    Message m;
    uint16_t resultCode = 0;
    bool readError = false;
    tafNetMod::UnpackMessage(frame, m, resultCode, &readError);
    if (readError || tafNetMod::PackMessage(m, uri) != frame)
        throw std::runtime_error("sMsg does not encode back to its own bytes");
    m.sendTime = 0;
    return tafNetMod::PackMessage(m, uri);
}

std::string normalised(const std::string& line) {
    nlohmann::json record = nlohmann::json::parse(line);
    record["time"] = 0;
    record.erase("connection");  // how the client's HTTP stack used its connections
    nlohmann::json& msg = record["request"]["sMsg"];
    const std::string frame = velmora::testing::FromHex(msg.get<std::string>());
    const uint32_t uri = tafNetMod::FrameUri(frame);
    std::string masked;
    if (uri == tafNetMod::kUriPresenterProxyListReq)
        masked = withoutSendTime<tafNetMod::PPresenterGetProxyListReq>(frame, uri);
    else if (uri == tafNetMod::kUriAudienceProxyListReq)
        masked = withoutSendTime<tafNetMod::PAudienceGetProxyListReq>(frame, uri);
    else if (uri == tafNetMod::kUriCdnProxyListReq)
        masked = withoutSendTime<tafNetMod::PCDNGetProxyListReq>(frame, uri);
    else
        throw std::runtime_error("sMsg of unknown uri " + std::to_string(uri));
    msg = lowerHex(masked);
    return record.dump();
}

std::vector<std::string> proxyListRequests(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const std::string function = nlohmann::json::parse(line).value("function", "");
        if (function == "GetInfoFromVG" || function == "getInfoFromCdnVG")
            out.push_back(normalised(line));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: record_compare A.jsonl B.jsonl\n";
        return 2;
    }
    try {
        const std::vector<std::string> a = proxyListRequests(argv[1]);
        const std::vector<std::string> b = proxyListRequests(argv[2]);
        bool same = a.size() == b.size() && !a.empty();
        if (a.size() != b.size())
            std::cout << a.size() << " proxy-list requests against " << b.size() << "\n";
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
            if (a[i] == b[i]) continue;
            same = false;
            std::cout << "request " << i + 1 << " differs:\n  " << a[i] << "\n  " << b[i] << "\n";
        }
        if (same)
            std::cout << a.size()
                      << " proxy-list requests, the same bytes but for the time stamps\n";
        return same ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "record_compare: " << e.what() << "\n";
        return 1;
    }
}
