// fault-proxy: a loopback HTTP proxy in front of velmora-gateway that gives
// every request a fate drawn from a seed (fault_proxy.h), for soak tests.
//
//   fault-proxy --target HOST:PORT [--listen PORT|0] [--seed N] [--weights LIST]
//               [--events FILE]
//   fault-proxy --fates
//
// Prints "fault-proxy listening on 127.0.0.1:PORT" first; on SIGTERM or
// SIGINT it stops, and prints its counts on one line: "fault-proxy: ...".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "fault_proxy.h"

namespace {

using velmora::tools::Fate;
using velmora::tools::FaultProxy;

FaultProxy* g_proxy = nullptr;

void onSignal(int) {
    if (g_proxy) g_proxy->stop();
}

void usage() {
    std::cerr
        << "usage: fault-proxy --target HOST:PORT [--listen PORT] [--seed N] [--weights LIST]\n"
           "                   [--events FILE]\n"
           "       fault-proxy --fates\n"
           "  --target   the gateway each request is passed on to\n"
           "  --listen   port on 127.0.0.1 (default 0: a free one, printed)\n"
           "  --seed     the run's seed (default 1): request N's fate depends on it and N\n"
           "  --weights  NAME=WEIGHT,... over the default weights (\"all\" names every fate)\n"
           "  --events   append a line for each request read and each answered\n"
           "  --fates    list the fates with their default weights\n";
}

std::string weightsText(const std::vector<unsigned>& weights) {
    std::string text;
    for (size_t i = 0; i < weights.size(); ++i)
        text += std::string(i ? "," : "") + velmora::tools::fateName(static_cast<Fate>(i)) + "=" +
                std::to_string(weights[i]);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    long port = 0;
    unsigned long long seed = 1;
    std::string target, events;
    std::vector<unsigned> weights = velmora::tools::defaultWeights();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        char* end = nullptr;
        if (a == "--target" && hasValue) {
            target = argv[++i];
        } else if (a == "--listen" && hasValue) {
            port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) port = -1;
        } else if (a == "--seed" && hasValue) {
            seed = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0' || argv[i][0] == '\0') {
                usage();
                return 2;
            }
        } else if (a == "--weights" && hasValue) {
            std::string error;
            if (!velmora::tools::applyWeights(argv[++i], &weights, &error)) {
                std::cerr << "fault-proxy: " << error << "\n";
                return 2;
            }
        } else if (a == "--events" && hasValue) {
            events = argv[++i];
        } else if (a == "--fates") {
            for (size_t f = 0; f < weights.size(); ++f)
                std::printf("%-16s %4u  %s\n", velmora::tools::fateName(static_cast<Fate>(f)),
                            weights[f], velmora::tools::fateWhat(static_cast<Fate>(f)));
            return 0;
        } else {
            usage();
            return a == "-h" || a == "--help" ? 0 : 2;
        }
    }
    if (port < 0 || target.empty()) {
        usage();
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    FaultProxy proxy(target, seed, weights);
    if (!proxy.open(static_cast<uint16_t>(port), events)) {
        std::cerr << "fault-proxy: " << proxy.error() << "\n";
        return 1;
    }
    g_proxy = &proxy;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::printf("fault-proxy listening on 127.0.0.1:%u\nfault-proxy seed %llu, weights %s\n",
                static_cast<unsigned>(proxy.port()), seed, weightsText(weights).c_str());
    std::fflush(stdout);
    proxy.run();
    std::printf("fault-proxy: %s\n", proxy.statsLine().c_str());
    return 0;
}
