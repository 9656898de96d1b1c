// The shipped library, loaded as a host loads it, released while the
// gateway's host name is being resolved by a DNS server that never answers:
// release() returns at once rather than when the resolver gives up (minutes
// later), with the request completed once, as failed. The resolve that the
// library abandoned may still run on a thread of the HTTP library's (or
// WinInet's); the host unloads the library, the DNS server then answers,
// and that thread runs on into code that must still be there.
//
// Runs inside the namespace of network/testing/silent_resolver.sh, where
// this test is the DNS server on UDP 127.0.0.1:53.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "common/sys.h"
#include "common/testing/temp_dir.h"
#include "common/testing/under_wine.h"
#include "library_loader.h"
#include "network/testing/test_socket.h"

namespace sock = velmora::testing::sock;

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
    DnsServer() : socket_(sock::BindUdpLoopback(53)) {}
    ~DnsServer() {
        if (socket_ != sock::kInvalid) sock::Close(socket_, false);
    }
    bool bound() const { return socket_ != sock::kInvalid; }

    // Takes the queries that arrive within timeoutMs, or only the first
    // one; their count.
    size_t Take(int timeoutMs, bool first = false) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t taken = 0;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || sock::WaitReadable(socket_, static_cast<int>(left)) != 1) break;
            Query query;
            query.bytes.resize(1500);
            const long n =
                sock::RecvFrom(socket_, query.bytes.data(), query.bytes.size(), &query.from);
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
            sock::SendTo(socket_, q.bytes.data(), q.bytes.size(), q.from);
        }
        queries_.clear();
    }

  private:
    struct Query {
        std::string bytes;
        std::string from;
    };
    sock::handle socket_;
    std::vector<Query> queries_;
};

TEST(ResolveReleaseTest, ReleaseReturnsWhileTheHostNameIsBeingResolved) {
    std::string reason;
    if (common::read_setting("VELMORA_TEST_NO_NAMESPACE", &reason) && !reason.empty())
        GTEST_SKIP() << reason;
    std::string inside;
    if (!common::read_setting("VELMORA_TEST_SILENT_RESOLVER", &inside) || inside != "1")
        GTEST_SKIP() << "runs inside network/testing/silent_resolver.sh";

    DnsServer dns;
    // Wine's sockets are made by its wineserver, which runs outside this
    // network namespace: there port 53 is the machine's, and the test needs
    // a DNS server of the namespace's own that swallows every query
    // (VELMORA_TEST_SWALLOWING_DNS=1 says one runs).
    std::string swallowing;
    const bool external = !dns.bound() && velmora::testing::UnderWine() &&
                          common::read_setting("VELMORA_TEST_SWALLOWING_DNS", &swallowing) &&
                          swallowing == "1";
    if (!dns.bound() && !external && velmora::testing::UnderWine())
        GTEST_SKIP() << "under Wine the sockets are the wineserver's, outside the namespace";
    ASSERT_TRUE(dns.bound() || external) << "UDP 127.0.0.1:53 cannot be bound";
    // A name only DNS can resolve (".test" is reserved for tests).
    common::set_environment_variable("VELMORA_GATEWAY_URL", "http://gateway.velmora.test:8088");

    auto library = std::make_unique<LibraryLoader>();
    std::string error;
    ASSERT_TRUE(library->load(LibraryLoader::defaultPath(), &error)) << error;
    velmora::testing::TempDir dir("velmora_resolve_release");
    Completions completions;
    // The client's whole life on a host thread that then ends: a thread
    // that used the library holds it loaded until it ends (a thread_local
    // with a destructor), and the host is to unload it below.
    std::thread host([&] {
        IVelmora* client = library->factory()();
        ASSERT_NE(client, nullptr);
        client->setCallback(&completions);
        ::testing::internal::CaptureStdout();
        client->init(dir.path().string().c_str());
        ::testing::internal::GetCapturedStdout();
        client->doLaunch();
        // The resolve is in flight once its first query is here (a
        // swallowing server of the namespace's: a second after the launch).
        if (external)
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        else
            EXPECT_EQ(dns.Take(30000, true), 1u) << "no DNS query came";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        const auto start = std::chrono::steady_clock::now();
        client->release();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        std::cout << "release() took " << took.count() << " ms\n";
        // The resolver would take 5 attempts of 30 s.
        EXPECT_LT(took, std::chrono::seconds(5));
    });
    host.join();
    EXPECT_EQ(completions.results(), std::vector<bool>{false});

    // The host unloads the library; then the answer comes, and the thread
    // that waited for it runs on. A module gone under it ends this process.
    library.reset();
    for (int round = 0; round < 5 && !external; ++round) {
        dns.Take(200);
        dns.AnswerAll();
    }
    EXPECT_EQ(completions.results(), std::vector<bool>{false}) << "nothing after release()";
}

}  // namespace
