// velmora-gateway: a local stand-in for the platform's request gateway, for
// host developers who want to test their integration offline.
//
//   velmora-gateway [--host 127.0.0.1] [--port 8088|0] [--proxies FILE.json] [--record FILE]
//                   [--tls-cert CERT.pem --tls-key KEY.pem] [--idle-timeout SECONDS]
//   velmora-gateway --version
//
// Every request is one POST whose body is a framed WUP packet; the answer is
// a WUP reply packet. One readable line per request goes to standard output.
// An OPTIONS request, with which a client opens its connection ahead of its
// requests, is answered with 204 and a line of its own; it is no request of
// the record or of the count.
// A client may keep its connection for up to 100,000 requests; a kept
// connection is closed after the idle time-out (default 5 s). Connections are
// numbered as they are accepted: each record names its connection, and the
// last line on stopping counts requests and connections.
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "gateway_config_json.h"
#include "gateway_service.h"
#include "velmora/version.h"

namespace {

httplib::Server* g_server = nullptr;

void onSignal(int) {
    if (g_server) g_server->stop();
}

// Requests on a kept connection may come until the client leaves.
constexpr size_t kKeepAliveRequests = 100000;
// Each open connection has a thread: enough for many kept ones at once.
constexpr size_t kThreads = 64;

// Connections accepted so far, and the number of the one this thread serves.
std::atomic<uint64_t> g_connections{0};
thread_local uint64_t t_connection = 0;

// httplib hands each accepted connection to its task queue: this one numbers
// them and serves each on a thread of its pool.
class ConnectionQueue final : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> serve) override {
        const uint64_t number = ++g_connections;
        pool_->enqueue([number, serve = std::move(serve)] {
            t_connection = number;
            serve();
        });
    }
    // Stopping does not wait for the threads: a kept connection would hold
    // one until its idle time-out. The pool outlives the queue, and the
    // process ends without waiting (see main).
    void shutdown() override {}

  private:
    httplib::ThreadPool* pool_ = new httplib::ThreadPool(kThreads);
};

void usage() {
    std::cerr
        << "usage: velmora-gateway [--host ADDR] [--port N] [--proxies FILE.json] [--record FILE]\n"
           "                       [--tls-cert FILE --tls-key FILE]\n"
           "  --host      address to listen on (default 127.0.0.1)\n"
           "  --port      port to listen on (default 8088; 0 picks a free one and prints it)\n"
           "  --proxies   JSON file with the proxy lists to answer with (default: built-in set)\n"
           "  --record    append every decoded request to FILE as one JSON object per line\n"
           "  --tls-cert  serve HTTPS with this PEM certificate (chain), with --tls-key\n"
           "  --tls-key   the PEM private key of that certificate\n"
           "  --idle-timeout  seconds a kept connection may wait for its next request (default 5)\n"
           "  --version   print the version and exit\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 8088;
    std::string proxiesFile, recordFile, tlsCert, tlsKey;
    long idleTimeout = 5;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "velmora-gateway: " << name << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--host") {
            host = value("--host");
        } else if (a == "--port") {
            port = std::atoi(value("--port").c_str());
        } else if (a == "--proxies") {
            proxiesFile = value("--proxies");
        } else if (a == "--record") {
            recordFile = value("--record");
        } else if (a == "--tls-cert") {
            tlsCert = value("--tls-cert");
        } else if (a == "--tls-key") {
            tlsKey = value("--tls-key");
        } else if (a == "--idle-timeout") {
            idleTimeout = std::atol(value("--idle-timeout").c_str());
            if (idleTimeout < 1) {
                std::cerr << "velmora-gateway: --idle-timeout needs a number of seconds\n";
                return 2;
            }
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (a == "--version") {
            std::cout << "velmora-gateway " << VELMORA_VERSION << "\n";
            return 0;
        } else {
            usage();
            return 2;
        }
    }

    if (tlsCert.empty() != tlsKey.empty()) {
        std::cerr << "velmora-gateway: --tls-cert and --tls-key go together\n";
        return 2;
    }

    GatewayConfig config = GatewayConfig::builtIn();
    if (!proxiesFile.empty()) {
        std::string error;
        if (!loadGatewayConfig(proxiesFile, &config, &error)) {
            std::cerr << "velmora-gateway: " << error << "\n";
            return 2;
        }
    }
    GatewayService service(std::move(config));
    std::mutex recordMutex;
    std::ofstream record;
    if (!recordFile.empty()) {
        record.open(recordFile, std::ios::app | std::ios::binary);
        if (!record) {
            std::cerr << "velmora-gateway: cannot open " << recordFile << "\n";
            return 2;
        }
    }

    const bool tls = !tlsCert.empty();
    std::unique_ptr<httplib::Server> serving;
    if (tls) {
        auto secure = std::make_unique<httplib::SSLServer>(tlsCert.c_str(), tlsKey.c_str());
        if (!secure->is_valid()) {
            std::cerr << "velmora-gateway: cannot use " << tlsCert << " with " << tlsKey << "\n";
            return 2;
        }
        serving = std::move(secure);
    } else {
        serving = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *serving;
    // Each reply goes out as soon as it is written: with Nagle's delay, a
    // client that keeps its connection waits about 40 ms for every reply.
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(16u << 20);
    // Kept connections, for thousands of requests each, as a client's
    // connection to the platform's gateway is.
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_keep_alive_timeout(idleTimeout);
    server.new_task_queue = [] { return new ConnectionQueue(); };
    std::atomic<uint64_t> requests{0};
    server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
        ++requests;
        GatewayReply reply = service.handle(req.body, req.remote_addr,
                                            req.get_header_value("Kv-Guid"), t_connection);
        res.status = reply.status;
        if (reply.status == 200) {
            res.set_content(reply.body, "application/multipart-formdata");
        } else {
            res.set_content(reply.body, "text/plain");
        }
        std::printf("%s\n", reply.summary.c_str());
        std::fflush(stdout);
        if (record.is_open() && !reply.record.empty()) {
            std::lock_guard<std::mutex> lock(recordMutex);
            record << reply.record << "\n" << std::flush;
        }
    });
    // A client opens its connection (and its TLS) ahead of its first request
    // with an OPTIONS request: it is answered and the connection kept, but it
    // is no request of the record and not counted as one.
    server.Options(".*", [&](const httplib::Request& req, httplib::Response& res) {
        res.status = 204;
        res.set_header("Allow", "POST, OPTIONS");
        std::printf("OPTIONS %s -> 204 (connection %llu opened ahead of the requests)\n",
                    req.path.c_str(), static_cast<unsigned long long>(t_connection));
        std::fflush(stdout);
    });
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (res.status == 404 && req.method != "POST") {
            res.set_content("velmora-gateway answers POST requests only\n", "text/plain");
            res.status = 405;
            std::printf("%s %s -> 405 (only POST)\n", req.method.c_str(), req.path.c_str());
            std::fflush(stdout);
        }
    });

    int bound = port;
    if (port == 0) {
        bound = server.bind_to_any_port(host.c_str());
    } else if (!server.bind_to_port(host.c_str(), port)) {
        bound = -1;
    }
    if (bound <= 0) {
        std::cerr << "velmora-gateway: cannot listen on " << host << ":" << port << "\n";
        return 1;
    }
    std::printf("velmora-gateway listening on %s://%s:%d\n", tls ? "https" : "http", host.c_str(),
                bound);
    std::fflush(stdout);

    g_server = &server;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    server.listen_after_bind();
    // Stopped. Threads may still serve kept connections: the process ends
    // without waiting for them, once no record is being written.
    std::lock_guard<std::mutex> lock(recordMutex);
    std::printf("velmora-gateway: %llu requests over %llu connections\n",
                static_cast<unsigned long long>(requests.load()),
                static_cast<unsigned long long>(g_connections.load()));
    std::fflush(stdout);
    std::_Exit(0);
}
