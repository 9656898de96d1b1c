// velmora-host: a demo host. It loads the library at run time as a host
// application does, implements the callback interface, runs requests and
// prints every callback.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy_list_printer.h"
#include "tools/library-loader/library_loader.h"
#include "velmora/velmora.h"
#include "velmora/version.h"

namespace {

// Every callback takes the same mutex, so lines from callbacks on different threads never
// interleave, and the completion counters are read and written consistently.
class PrintingCallback : public IVelmoraCallback {
  public:
    // Quiet: callbacks are counted, not printed (a --repeat run).
    explicit PrintingCallback(bool quiet) : quiet_(quiet) {}

    void onLaunchResult(const char* guid, uint32_t guidLen, int32_t time, const char* clientIp,
                        uint32_t clientIpLen) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // In quiet mode only onRequestCompleted does any work, because it keeps the counts that
        // the --repeat rate depends on.
        if (quiet_) return;
        std::cout << "onLaunchResult: guid " << std::string(guid, guidLen) << ", time " << time
                  << ", client address " << std::string(clientIp, clientIpLen) << std::endl;
    }
    void onProxyListResult(int32_t respId, bool isPresenter, const char* body,
                           uint32_t bodyLen) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (quiet_) return;
        std::cout << "onProxyListResult: reply id " << respId << ", "
                  << (isPresenter ? "presenter" : "audience") << ", " << bodyLen << " bytes\n";
        // The body is decoded and printed under the lock, so a reply's lines stay together with
        // its header line.
        printProxyListReply(std::cout, body, bodyLen);
        std::cout << std::flush;
    }
    void onRequestCompleted(bool success) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!quiet_)
            std::cout << "onRequestCompleted: " << (success ? "success" : "FAILED") << std::endl;
        // completed_ and failed_ are never reset: they count across every command a demo run
        // sends.
        ++completed_;
        if (!success) ++failed_;
        // A notify only happens once the awaited total is reached; the wait predicate rechecks the
        // count either way.
        if (completed_ >= awaited_) changed_.notify_all();
    }

    // Waits until `count` requests in all have completed.
    bool waitCompleted(int count, int seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        // awaited_ is set under the lock, so a completion that arrives after this point sees the
        // new target; completions that came before the wait are already in completed_ and satisfy
        // the predicate at once.
        awaited_ = count;
        // wait_for returns the predicate's value at the time-out, so false means fewer than
        // `count` completions within `seconds`.
        return changed_.wait_for(lock, std::chrono::seconds(seconds),
                                 [&] { return completed_ >= count; });
    }
    int failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }

  private:
    const bool quiet_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int completed_ = 0;
    int awaited_ = 0;
    int failed_ = 0;
};

// vp gets its appId and codeRate defaults in main, not here; the remaining fields keep whatever
// VpListParams gives them.
struct Options {
    std::string lib = LibraryLoader::defaultPath();
    std::string logDir = ".";
    int timeout = 30;
    int repeat = 1;
    int afterInitMs = 0;
    VpListParams vp;
    std::string stream = "demo-stream";
    uint32_t rate = 2000000;
    uint64_t uid = 10001;
    std::string metric = "demo.fps";
    std::vector<std::pair<std::string, std::string>> dims;
    std::vector<std::pair<std::string, double>> fields;
};

void usage() {
    std::cout <<
        R"(usage: velmora-host [options] COMMAND

commands
  launch     send a launch request and print the guid
  vplist     request the video proxy list of --stream (audience, or --presenter)
  p2p        request the P2P CDN proxy list of --stream
  metric     send one metric report
  demo       all of the above in turn (launch first)

options
  --lib PATH           the library to load (default: beside this program)
  --log-dir DIR        where the library writes httpVelmora.log (default: .)
  --timeout SECONDS    how long to wait for the replies (default: 30)
  --repeat N           send the command N times at once, count the callbacks
                       instead of printing them, and print the rate
  --after-init MS      wait MS milliseconds after init before the first request;
                       the library opens its connection to the gateway meanwhile
  --version            print the version and exit
  --uid N              user id (default: 10001)
  --stream NAME        stream name (default: demo-stream)
video proxy list (every VpListParams field)
  --presenter          ask as presenter (isAnchor); default: audience
  --h265               is265       --live    liveFlag
  --app-id N  --code-rate N  --sid N  --imsi N  --use-case N
  --client-type N  --text1 TEXT  --text2 TEXT   (presenter request only)
p2p
  --rate N             requested rate (default: 2000000)
metric
  --metric NAME        metric name (default: demo.fps)
  --dim NAME=VALUE     a dimension (repeatable)
  --field NAME=NUMBER  a numeric field (repeatable)

The library posts to the gateway named by the environment variable
VELMORA_GATEWAY_URL (default http://127.0.0.1:8088).
)";
}

// The pair splits at the first '=': "a=b=c" gives name "a" and value "b=c", and "=x" gives an
// empty name.
bool splitPair(const std::string& s, std::string* name, std::string* value) {
    size_t eq = s.find('=');
    if (eq == std::string::npos) return false;
    *name = s.substr(0, eq);
    *value = s.substr(eq + 1);
    return true;
}

// snprintf truncates to capacity - 1 characters and always terminates, so a long name cannot
// overrun the fixed arrays of the metric items.
void copyText(char* dst, size_t capacity, const std::string& src) {
    std::snprintf(dst, capacity, "%s", src.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.vp.appId = 66;
    o.vp.codeRate = 2000;
    std::string command;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the following argument as this option's value; when there is none it exits with
        // status 2.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "velmora-host: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        auto number = [&]() -> unsigned long long {
            // Base 0 accepts 0x hex and leading-zero octal; text that is not a number parses as 0.
            return std::strtoull(next().c_str(), nullptr, 0);
        };
        if (a == "--lib")
            o.lib = next();
        else if (a == "--log-dir")
            o.logDir = next();
        else if (a == "--repeat")
            o.repeat = static_cast<int>(std::min<unsigned long long>(number(), 1000000));
        else if (a == "--after-init")
            o.afterInitMs = static_cast<int>(std::min<unsigned long long>(number(), 600000));
        else if (a == "--timeout")
            o.timeout = static_cast<int>(number());
        else if (a == "--uid")
            o.uid = number();
        else if (a == "--stream")
            o.stream = next();
        else if (a == "--presenter")
            o.vp.isAnchor = true;
        else if (a == "--h265")
            o.vp.is265 = true;
        else if (a == "--live")
            o.vp.liveFlag = true;
        else if (a == "--app-id")
            o.vp.appId = static_cast<uint32_t>(number());
        else if (a == "--code-rate")
            o.vp.codeRate = static_cast<uint32_t>(number());
        else if (a == "--sid")
            o.vp.sid = number();
        else if (a == "--imsi")
            o.vp.imsi = number();
        else if (a == "--use-case")
            o.vp.useCase = static_cast<int32_t>(std::strtol(next().c_str(), nullptr, 0));
        else if (a == "--client-type")
            o.vp.presenterClientType = static_cast<uint32_t>(number());
        else if (a == "--text1")
            o.vp.presenterText1 = next();
        else if (a == "--text2")
            o.vp.presenterText2 = next();
        else if (a == "--rate")
            o.rate = static_cast<uint32_t>(number());
        else if (a == "--metric")
            o.metric = next();
        else if (a == "--dim" || a == "--field") {
            std::string name, value;
            if (!splitPair(next(), &name, &value)) {
                std::cerr << "velmora-host: " << a << " takes NAME=VALUE\n";
                return 2;
            }
            if (a == "--dim")
                o.dims.emplace_back(name, value);
            else
                o.fields.emplace_back(name, std::strtod(value.c_str(), nullptr));
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (a == "--version") {
            std::cout << "velmora-host " << VELMORA_VERSION << "\n";
            return 0;
        } else if (command.empty() && a[0] != '-') {
            command = a;
        } else {
            usage();
            return 2;
        }
    }
    const bool known = command == "launch" || command == "vplist" || command == "p2p" ||
                       command == "metric" || command == "demo";
    if (!known) {
        usage();
        return 2;
    }

    LibraryLoader loader;
    std::string error;
    if (!loader.load(o.lib, &error)) {
        std::cerr << "velmora-host: " << error << "\n";
        return 1;
    }
    std::cout << "loaded " << o.lib << std::endl;
    const char* gateway = std::getenv("VELMORA_GATEWAY_URL");
    // An unset or empty VELMORA_GATEWAY_URL is reported as "(built-in)".
    std::cout << "gateway " << (gateway && *gateway ? gateway : "(built-in)") << std::endl;

    if (o.repeat < 1) {
        std::cerr << "velmora-host: --repeat needs a number from 1 to 1000000\n";
        return 2;
    }
    // Quiet mode goes with --repeat above 1, so callbacks are counted rather than printed.
    PrintingCallback callback(o.repeat > 1);
    // factory() yields the resolved CreateInstance_Velmora function, which is called here to make
    // the client.
    IVelmora* client = loader.factory()();
    if (client == nullptr) {
        std::cerr << "velmora-host: the library could not make a client\n";
        return 1;
    }
    // The callback is registered before init and before any request is sent.
    client->setCallback(&callback);
    client->init(o.logDir.c_str());
    // Per the usage text, the library opens its gateway connection during this pause, so the first
    // request can find it ready.
    if (o.afterInitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.afterInitMs));

    // expected accumulates over every run, matching the never-reset completed_ count; after two
    // runs with --repeat 3 it is 6.
    int expected = 0;
    bool ok = true;
    auto send = [&](const std::string& what) {
        if (what == "launch") {
            client->doLaunch();
        } else if (what == "vplist") {
            // A copy of o.vp, so the presenter step's change to isAnchor does not leak into other
            // steps; streamName points into o.stream, which lives until main returns.
            VpListParams p = o.vp;
            p.myUid = o.uid;
            p.streamName = o.stream.data();
            p.streamNameLen = static_cast<uint32_t>(o.stream.size());
            client->requestKovaVpList(p);
        } else if (what == "vplist presenter") {
            // The presenter variant forces isAnchor and sets no stream name of its own, keeping
            // whatever o.vp holds.
            VpListParams p = o.vp;
            p.isAnchor = true;
            p.myUid = o.uid;
            client->requestKovaVpList(p);
        } else if (what == "p2p") {
            velmoraP2P(client)->reqAudienceP2PVPList(o.stream, o.rate, o.uid);
        } else if (what == "metric") {
            // The option strings are copied into the fixed-size C arrays of the metric items,
            // truncating any that are too long.
            std::vector<MetricDimensionItem> dims(o.dims.size());
            std::vector<MetricFieldItem> fields(o.fields.size());
            for (size_t i = 0; i < o.dims.size(); ++i) {
                copyText(dims[i].name, sizeof dims[i].name, o.dims[i].first);
                copyText(dims[i].value, sizeof dims[i].value, o.dims[i].second);
            }
            for (size_t i = 0; i < o.fields.size(); ++i) {
                copyText(fields[i].name, sizeof fields[i].name, o.fields[i].first);
                fields[i].value = o.fields[i].second;
            }
            client->reportDetailV2(o.uid, o.metric.c_str(), dims.data(),
                                   static_cast<uint32_t>(dims.size()), fields.data(),
                                   static_cast<uint32_t>(fields.size()));
        }
    };
    auto run = [&](const std::string& what) {
        std::cout << "\n> " << what << std::endl;
        const auto start = std::chrono::steady_clock::now();
        // All repeats are sent before waiting, so with --repeat N the library has up to N requests
        // in flight at once.
        for (int i = 0; i < o.repeat; ++i) send(what);
        expected += o.repeat;
        // On a time-out the next demo step still runs; its target includes the missing
        // completions, so it can also time out unless they arrive late.
        if (!callback.waitCompleted(expected, o.timeout)) {
            std::cout << "no completion within " << o.timeout << " s" << std::endl;
            ok = false;
        } else if (o.repeat > 1) {
            // Elapsed time counts from the first send; for example, 1000 requests done in 2.5 s
            // prints 400 per second.
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            std::cout << o.repeat << " requests completed in " << took.count()
                      << " s: " << static_cast<long long>(o.repeat / took.count()) << " per second"
                      << std::endl;
        }
    };

    if (command == "demo") {
        // Default dimensions and fields apply only when none were given on the command line.
        if (o.dims.empty()) o.dims = {{"platform", "demo"}, {"codec", "h264"}};
        if (o.fields.empty()) o.fields = {{"fps", 59.94}, {"bitrate_kbps", 2500}};
        // launch runs first, as the usage text for demo states.
        for (const char* step : {"launch", "vplist", "vplist presenter", "p2p", "metric"})
            run(step);
    } else {
        run(command);
    }

    client->release();
    const std::string logPath =
        o.logDir + (o.logDir.find('\\') != std::string::npos ? "\\" : "/") + "httpVelmora.log";
    std::cout << "\nlog file: " << logPath << std::endl;
    // Exits 1 when any wait timed out or any request reported failure.
    return ok && callback.failed() == 0 ? 0 : 1;
}
