// delay-relay: a loopback TCP relay that holds every byte for half a round
// trip each way, so that benchmarks on one machine see a network's round
// trips (this machine has no netem).
//
//   delay-relay --rtt-ms 20 [--listen PORT|0] --target HOST:PORT [--quiet]
//
// Prints "delay-relay listening on 127.0.0.1:PORT" first, then
// "delay-relay connection N" for each accepted connection unless --quiet.
// Runs until it is killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "delay_relay.h"

namespace {

void usage() {
    std::cerr << "usage: delay-relay --rtt-ms MS [--listen PORT] --target HOST:PORT [--quiet]\n"
                 "  --rtt-ms  round-trip time to add, in milliseconds (fractions allowed)\n"
                 "  --listen  port on 127.0.0.1 (default 0: a free one, printed)\n"
                 "  --target  where each accepted connection is relayed to\n"
                 "  --quiet   no line per connection\n";
}

}  // namespace

int main(int argc, char** argv) {
    double rttMs = -1;
    long port = 0;
    std::string target;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        char* end = nullptr;
        if (a == "--rtt-ms" && hasValue) {
            rttMs = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(rttMs >= 0 && rttMs <= 60000)) rttMs = -1;
        } else if (a == "--listen" && hasValue) {
            port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) port = -1;
        } else if (a == "--target" && hasValue) {
            target = argv[++i];
        } else if (a == "--quiet") {
            quiet = true;
        } else {
            usage();
            return a == "-h" || a == "--help" ? 0 : 2;
        }
    }
    if (rttMs < 0 || port < 0 || target.empty()) {
        usage();
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    velmora::tools::DelayRelay relay(
        std::chrono::microseconds(static_cast<long long>(rttMs * 1000)), target);
    if (!relay.open(static_cast<uint16_t>(port))) {
        std::cerr << "delay-relay: " << relay.error() << "\n";
        return 1;
    }
    if (!quiet) {
        relay.onAccepted = [](uint64_t n) {
            std::printf("delay-relay connection %llu\n", static_cast<unsigned long long>(n));
            std::fflush(stdout);
        };
    }
    std::printf("delay-relay listening on 127.0.0.1:%u\n", static_cast<unsigned>(relay.port()));
    std::fflush(stdout);
    relay.run();
    return 0;
}
