// The shipped library, loaded as a host loads it, released while the
// gateway's host name is being resolved by a DNS server that never answers:
// release() returns at once rather than when the resolver gives up (minutes
// later). A launch whose exchange was resolving completes once, as failed;
// a warm-up that was resolving, with nothing asked of the client, ends with
// no callback. The resolve that the library abandoned may still run on a
// thread of the HTTP library's (or WinInet's); the host unloads the library,
// the DNS server then answers, and that thread runs on into code that must
// still be there.
//
// Runs inside the namespace of network/testing/silent_resolver.sh, where
// this test is the DNS server on UDP 127.0.0.1:53 (under Wine, a server of
// the script's that notes each query in a file).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "common/sys.h"
#include "common/testing/temp_dir.h"
#include "common/testing/under_wine.h"
#include "tools/library-loader/library_loader.h"
#include "tools/loopback/loopback_socket.h"

namespace loopback = velmora::loopback;

namespace {

class Completions : public IVelmoraCallback {
  public:
    void onLaunchResult(const char*, uint32_t, int32_t, const char*, uint32_t) override {}
    void onProxyListResult(int32_t, bool, const char*, uint32_t) override {}
    void onRequestCompleted(bool success) override {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(success);
    }
    std::vector<bool> results() {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_;
    }

  private:
    std::mutex mutex_;
    std::vector<bool> results_;
};

// The DNS server of the namespace: it takes queries and, once told to,
// answers each with "no such name".
class DnsServer {
  public:
    DnsServer() : socket_(loopback::BindUdpLoopback(53)) {}
    ~DnsServer() {
        if (socket_ != loopback::kInvalid) loopback::Close(socket_, false);
    }
    bool bound() const { return socket_ != loopback::kInvalid; }

    // Takes the queries that arrive within timeoutMs, or only the first
    // one; their count.
    size_t Take(int timeoutMs, bool first = false) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t taken = 0;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || loopback::WaitReadable(socket_, static_cast<int>(left)) != 1) break;
            Query query;
            query.bytes.resize(1500);
            const long n =
                loopback::RecvFrom(socket_, query.bytes.data(), query.bytes.size(), &query.from);
            if (n < 12) continue;  // not a DNS message
            query.bytes.resize(static_cast<size_t>(n));
            queries_.push_back(std::move(query));
            ++taken;
            if (first) break;
        }
        return taken;
    }

    // Answers every query taken so far: NXDOMAIN, the question echoed.
    void AnswerAll() {
        for (Query& q : queries_) {
            q.bytes[2] = static_cast<char>(q.bytes[2] | 0x80);                  // a response
            q.bytes[3] = static_cast<char>((q.bytes[3] & 0x70) | 0x80 | 0x03);  // RA, NXDOMAIN
            loopback::SendTo(socket_, q.bytes.data(), q.bytes.size(), q.from);
        }
        queries_.clear();
    }

  private:
    struct Query {
        std::string bytes;
        loopback::Address from;
    };
    loopback::Socket socket_;
    std::vector<Query> queries_;
};

// The queries the script's swallowing server has noted so far (one line
// each), for a test whose sockets are not of the namespace (under Wine).
size_t NotedQueries(const std::string& file) {
    // Wine's drive Z: is the root of the machine's file system.
    std::ifstream in(velmora::testing::UnderWine() ? "Z:" + file : file);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

bool WaitForNotedQuery(const std::string& file, size_t before, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (NotedQueries(file) <= before) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One client's life; the host releases it while one of its exchanges is
// resolving the gateway's name.
struct ResolveCase {
    const char* name;
    // VELMORA_KEEP_ALIVE: with "1" the worker's warm-up resolves the name
    // at init; with "0" only a request does.
    const char* keepAlive;
    bool launch;
    std::vector<bool> completions;
};

const ResolveCase kCases[] = {
    // The launch's exchange resolves: it completes once, as failed.
    {"launch", "0", true, {false}},
    // The warm-up resolves and nothing was asked: no callback at all.
    {"warm-up", "1", false, {}},
};

TEST(ResolveReleaseTest, ReleaseReturnsWhileTheHostNameIsBeingResolved) {
    std::string reason;
    if (common::read_setting("VELMORA_TEST_NO_NAMESPACE", &reason) && !reason.empty())
        GTEST_SKIP() << reason;
    std::string inside;
    if (!common::read_setting("VELMORA_TEST_SILENT_RESOLVER", &inside) || inside != "1")
        GTEST_SKIP() << "runs inside network/testing/silent_resolver.sh";

    // Wine's sockets are made by its wineserver, which may run outside this
    // network namespace: its port 53 may be the machine's. Under Wine the
    // test uses a DNS server of the namespace's own that swallows every
    // query and notes it in the file VELMORA_TEST_DNS_QUERIES names.
    std::string notedFile;
    const bool external = velmora::testing::UnderWine();
    if (external &&
        (!common::read_setting("VELMORA_TEST_DNS_QUERIES", &notedFile) || notedFile.empty()))
        GTEST_SKIP() << "under Wine the sockets are the wineserver's, outside the namespace";
    std::optional<DnsServer> dns;
    if (!external) {
        dns.emplace();
        ASSERT_TRUE(dns->bound()) << "UDP 127.0.0.1:53 cannot be bound";
    }
    // A name only DNS can resolve (".test" is reserved for tests).
    common::set_environment_variable("VELMORA_GATEWAY_URL", "http://gateway.velmora.test:8088");

    // Loaded once for all the cases, as a host loads it, and unloaded once
    // they are done.
    auto library = std::make_unique<LibraryLoader>();
    std::string error;
    ASSERT_TRUE(library->load(LibraryLoader::defaultPath(), &error)) << error;
    velmora::testing::TempDir dir("velmora_resolve_release");
    std::vector<std::unique_ptr<Completions>> completions;
    for (const ResolveCase& c : kCases) {
        SCOPED_TRACE(c.name);
        common::set_environment_variable("VELMORA_KEEP_ALIVE", c.keepAlive);
        // The queries of the case before (a resolve asks for IPv4 and IPv6
        // addresses) are in before this case's can come.
        if (dns)
            dns->Take(200);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const size_t notedBefore = external ? NotedQueries(notedFile) : 0;
        completions.push_back(std::make_unique<Completions>());
        Completions& done = *completions.back();
        // The client's whole life on a host thread that then ends: a thread
        // that used the library holds it loaded until it ends (a
        // thread_local with a destructor), and the host is to unload it
        // below.
        std::thread host([&] {
            IVelmora* client = library->factory()();
            ASSERT_NE(client, nullptr);
            client->setCallback(&done);
            ::testing::internal::CaptureStdout();
            client->init(dir.path().string().c_str());
            ::testing::internal::GetCapturedStdout();
            if (c.launch) client->doLaunch();
            // The resolve is in flight once its first query is here. Only
            // one exchange of each case resolves: the launch's (its machine
            // id comes first, and may take a while under Wine) or the
            // warm-up's.
            if (external)
                EXPECT_TRUE(WaitForNotedQuery(notedFile, notedBefore, 60000))
                    << "no DNS query came";
            else
                EXPECT_GE(dns->Take(60000, true), 1u) << "no DNS query came";
            std::this_thread::sleep_for(std::chrono::milliseconds(300));

            const auto start = std::chrono::steady_clock::now();
            client->release();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            std::cout << c.name << ": release() took " << took.count() << " ms\n";
            // The resolver would take 5 attempts of 30 s.
            EXPECT_LT(took, std::chrono::seconds(5));
        });
        host.join();
        EXPECT_EQ(done.results(), c.completions);
    }

    // The host unloads the library; then the answers come, and the threads
    // that waited for them run on. A module gone under them ends this
    // process.
    library.reset();
    for (int round = 0; round < 5 && !external; ++round) {
        dns->Take(200);
        dns->AnswerAll();
    }
    for (size_t i = 0; i < completions.size(); ++i)
        EXPECT_EQ(completions[i]->results(), kCases[i].completions)
            << kCases[i].name << ": nothing after release()";
}

}  // namespace
