#include "gateway_config_json.h"

#include <fstream>
#include <nlohmann/json.hpp>

bool loadGatewayConfig(const std::string& path, GatewayConfig* config, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    try {
        nlohmann::json j = nlohmann::json::parse(in);
        GatewayConfig c;
        for (const auto& l : j.value("launch", nlohmann::json::array())) {
            GatewayLaunchProxy p;
            p.type = l.value("type", 0);
            p.addresses = l.value("proxies", std::vector<std::string>{});
            c.launchProxies.push_back(std::move(p));
        }
        for (const auto& s : j.value("streams", nlohmann::json::array())) {
            GatewayStream stream;
            stream.name = s.at("name").get<std::string>();
            stream.group = s.value("group", uint64_t{0});
            for (const auto& p : s.value("proxies", nlohmann::json::array())) {
                GatewayProxy proxy;
                proxy.ip = p.at("ip").get<std::string>();
                if (GatewayService::parseIp(proxy.ip) == 0) {
                    *error = path + ": not an IPv4 address: " + proxy.ip;
                    return false;
                }
                proxy.ports = p.value("ports", std::vector<uint16_t>{});
                stream.proxies.push_back(std::move(proxy));
            }
            c.streams.push_back(std::move(stream));
        }
        *config = std::move(c);
        return true;
    } catch (const std::exception& e) {
        *error = path + ": " + e.what();
        return false;
    }
}
