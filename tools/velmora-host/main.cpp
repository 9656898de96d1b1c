// velmora-host: a demo host. It loads the library at run time, implements the
// callback interface and prints what the library reports.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "library_loader.h"
#include "velmora/velmora.h"

namespace {

class PrintingCallback : public IVelmoraCallback {
public:
    void onLaunchResult(const char* guid, uint32_t guidLen, int32_t time, const char* clientIp,
                        uint32_t clientIpLen) override {
        std::cout << "onLaunchResult guid=" << std::string(guid, guidLen) << " time=" << time
                  << " clientIp=" << std::string(clientIp, clientIpLen) << std::endl;
    }
    void onProxyListResult(int32_t respId, bool isPresenter, const char*, uint32_t bodyLen) override {
        std::cout << "onProxyListResult respId=" << respId << " presenter=" << isPresenter
                  << " bytes=" << bodyLen << std::endl;
    }
    void onRequestCompleted(bool success) override {
        std::cout << "onRequestCompleted success=" << (success ? "true" : "false") << std::endl;
    }
};

void usage() {
    std::cerr << "usage: velmora-host [--lib PATH] [--log-dir DIR] demo\n"
                 "  demo   create a client, initialise it, release it and show its log\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string libPath = LibraryLoader::defaultPath();
    std::string logDir = ".";
    std::string command;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--lib" && i + 1 < argc) {
            libPath = argv[++i];
        } else if (a == "--log-dir" && i + 1 < argc) {
            logDir = argv[++i];
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (command.empty()) {
            command = a;
        } else {
            usage();
            return 2;
        }
    }
    if (command.empty()) command = "demo";
    if (command != "demo") {
        usage();
        return 2;
    }

    LibraryLoader loader;
    std::string error;
    if (!loader.load(libPath, &error)) {
        std::cerr << "velmora-host: " << error << "\n";
        return 1;
    }
    std::cout << "loaded " << libPath << std::endl;

    PrintingCallback callback;
    IVelmora* client = loader.factory()();
    client->setCallback(&callback);
    client->init(logDir.c_str());
    client->release();

    std::string logPath = logDir + (logDir.find('\\') != std::string::npos ? "\\" : "/") + "httpVelmora.log";
    std::ifstream log(logPath, std::ios::binary);
    std::cout << "--- " << logPath << " ---" << std::endl;
    std::string line;
    while (std::getline(log, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::cout << line << "\n";
    }
    return 0;
}
