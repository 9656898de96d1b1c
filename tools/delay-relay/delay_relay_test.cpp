#include "delay_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "tools/loopback/loopback_socket.h"

namespace {

using namespace std::chrono_literals;
using velmora::loopback::ConnectLoopback;
using velmora::loopback::ListenLoopback;
using velmora::loopback::SendAll;
using velmora::tools::DelayRelay;

constexpr auto kRoundTrip = 20ms;

// Everything until the peer ends its stream; *ended false on an error or time-out.
std::string readToEnd(int fd, bool* ended = nullptr) {
    std::string all;
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (ended) *ended = n == 0;
            return all;
        }
        all.append(buffer, static_cast<size_t>(n));
    }
}

// The relay running on a thread of its own, to a target on `targetPort`.
class RunningRelay {
  public:
    explicit RunningRelay(uint16_t targetPort)
        : relay_(kRoundTrip, "127.0.0.1:" + std::to_string(targetPort)) {
        relay_.onAccepted = [this](uint64_t n) { accepted_ = n; };
        opened_ = relay_.open(0);
        if (opened_) thread_ = std::thread([this] { relay_.run(); });
    }
    ~RunningRelay() {
        if (!opened_) return;
        relay_.stop();
        thread_.join();
    }
    bool opened() const { return opened_; }
    uint16_t port() const { return relay_.port(); }
    uint64_t accepted() const { return accepted_; }

  private:
    DelayRelay relay_;
    std::thread thread_;
    bool opened_ = false;
    std::atomic<uint64_t> accepted_{0};
};

// The client ends its stream first; the target answers after it and closes.
// Large enough a payload and the relay holds back reading while its queue
// is full, and passes on what a socket takes in parts.
TEST(DelayRelayTest, CarriesBothWaysAfterTheClientEndsItsStream) {
    for (const size_t size : {size_t{5}, size_t{6} << 20}) {
        SCOPED_TRACE(size);
        uint16_t targetPort = 0;
        const int target = ListenLoopback(&targetPort);
        ASSERT_GE(target, 0);
        RunningRelay relay(targetPort);
        ASSERT_TRUE(relay.opened());

        std::string payload(size, '\0');
        for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 131 % 251);
        std::string received;
        bool targetSawEnd = false;
        std::thread server([&] {
            const int conn = accept(target, nullptr, nullptr);
            received = readToEnd(conn, &targetSawEnd);
            SendAll(conn, std::string(received.rbegin(), received.rend()));
            close(conn);
        });

        const auto start = std::chrono::steady_clock::now();
        const int client = ConnectLoopback(relay.port());
        ASSERT_GE(client, 0);
        std::thread writer([&] {
            SendAll(client, payload);
            shutdown(client, SHUT_WR);
        });
        bool clientSawEnd = false;
        const std::string reply = readToEnd(client, &clientSawEnd);
        const auto took = std::chrono::steady_clock::now() - start;
        writer.join();
        server.join();
        close(client);
        close(target);

        EXPECT_TRUE(targetSawEnd);
        EXPECT_TRUE(clientSawEnd);
        EXPECT_TRUE(received == payload) << received.size() << " of " << payload.size();
        EXPECT_TRUE(reply == std::string(payload.rbegin(), payload.rend()));
        // The set-up's round trip, then the bytes there and back.
        EXPECT_GE(took, 2 * kRoundTrip);
        EXPECT_EQ(relay.accepted(), 1u);
    }
}

// The target ends its stream first; the client can still send, and the
// target reads that and then the client's end.
TEST(DelayRelayTest, KeepsTheOtherWayOpenAfterTheTargetEndsItsStream) {
    uint16_t targetPort = 0;
    const int target = ListenLoopback(&targetPort);
    ASSERT_GE(target, 0);
    RunningRelay relay(targetPort);
    ASSERT_TRUE(relay.opened());
    std::string late;
    bool targetSawEnd = false;
    std::thread server([&] {
        const int conn = accept(target, nullptr, nullptr);
        SendAll(conn, "greeting");
        shutdown(conn, SHUT_WR);
        late = readToEnd(conn, &targetSawEnd);
        close(conn);
    });
    const int client = ConnectLoopback(relay.port());
    ASSERT_GE(client, 0);
    bool clientSawEnd = false;
    EXPECT_EQ(readToEnd(client, &clientSawEnd), "greeting");
    EXPECT_TRUE(clientSawEnd);
    EXPECT_TRUE(SendAll(client, "late words"));
    close(client);
    server.join();
    close(target);
    EXPECT_EQ(late, "late words");
    EXPECT_TRUE(targetSawEnd);
}

// Nothing listens at the target: the client's connection ends, it does not hang.
TEST(DelayRelayTest, EndsTheConnectionWhenTheTargetRefuses) {
    uint16_t unused = 0;
    const int probe = ListenLoopback(&unused);
    ASSERT_GE(probe, 0);
    close(probe);
    RunningRelay relay(unused);
    ASSERT_TRUE(relay.opened());
    const int client = ConnectLoopback(relay.port());
    ASSERT_GE(client, 0);
    SendAll(client, "anyone?");
    char byte;
    const ssize_t n = recv(client, &byte, 1, 0);
    const int err = errno;
    close(client);
    EXPECT_TRUE(n == 0 || (n < 0 && err != EAGAIN && err != EWOULDBLOCK)) << n << " " << err;
}

TEST(DelayRelayTest, RefusesATargetThatIsNotHostAndPort) {
    for (const char* target : {"127.0.0.1", ":80", "127.0.0.1:", "no-such-host.invalid:80"}) {
        DelayRelay relay(kRoundTrip, target);
        EXPECT_FALSE(relay.open(0)) << target;
        EXPECT_FALSE(relay.error().empty()) << target;
    }
}

}  // namespace
