/*
 * Relays each accepted client to a fresh connection of its own to the target, on one thread. Every
 * read becomes a Chunk in that way's Direction, due half a round trip later. Each pass of run()
 * starts connects that are due, delivers due chunks and drops finished pairs. It then ppolls until
 * the earliest due time or socket readiness, reads and completes connects, and accepts new
 * clients. open() must succeed before run(), and stop() sets stopping_ and signals relay_.wake so
 * that ppoll returns.
 */
#include "delay_relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <vector>

namespace velmora::tools {

namespace {

// The length to pass alongside this pointer is address.bytes.size(), as the connect call in run()
// does.
const sockaddr* AddressOf(const loopback::Address& address) {
    return reinterpret_cast<const sockaddr*>(address.bytes.data());
}

using Clock = std::chrono::steady_clock;

// A side stops being read while this much waits to go the other way.
constexpr size_t kMaxQueued = 1 << 20;
// One recv takes at most this much, so no chunk is larger.
constexpr size_t kReadSize = 64 * 1024;

// Without Nagle's delay, small writes leave when they are due rather than being held to merge; a
// failure is ignored.
void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// What one side sent, due at the other side at a time; empty bytes with eof
// set is the end of the stream.
struct Chunk {
    Clock::time_point due;
    std::string bytes;
    bool eof = false;
};

// One way of a connection: what was read from `from` and is due at `to`.
struct Direction {
    std::deque<Chunk> queue;
    // Bytes read but not yet sent; partial sends subtract from it, so it can exceed kMaxQueued by
    // up to one read.
    size_t queued = 0;
    bool readDone = false;  // `from` ended its stream
    bool shut = false;      // the end was passed on to `to`
    bool blocked = false;   // `to` took less than was due; wait until writable
};

}  // namespace

struct DelayRelay::Pair {
    int client = -1;
    int target = -1;
    bool connecting = false;  // connect to the target under way
    Clock::time_point accepted;
    Clock::time_point connectAt;
    Direction up;    // client to target
    Direction down;  // target to client
    // Any hard socket error sets this; done() is then true and the destructor closes both sockets.
    bool broken = false;

    bool connected() const { return target >= 0 && !connecting; }
    bool done() const { return broken || (up.shut && down.shut); }
    ~Pair() {
        if (client >= 0) close(client);
        if (target >= 0) close(target);
    }
};

DelayRelay::DelayRelay(std::chrono::microseconds roundTrip, std::string target)
    : roundTrip_(roundTrip), target_(std::move(target)) {}

DelayRelay::~DelayRelay() {
    if (relay_.listener >= 0) close(relay_.listener);
    if (relay_.wake >= 0) close(relay_.wake);
}

bool DelayRelay::open(uint16_t port) {
    return loopback::OpenRelay(target_, port, &relay_, &error_);
}

void DelayRelay::stop() {
    stopping_ = true;
    loopback::SignalWake(relay_.wake);
}

void DelayRelay::run() {
    // For example, a 20 ms round trip gives 10 ms each way.
    const auto half = roundTrip_ / 2;
    std::list<Pair> pairs;
    uint64_t accepted = 0;

    // Reads what `from` has into d; the client's bytes wait for the set-up.
    auto readInto = [&](Pair& p, int from, Direction& d, bool fromClient) {
        char buffer[kReadSize];
        const ssize_t n = recv(from, buffer, sizeof buffer, 0);
        if (n < 0) {
            // A transient error leaves the pair untouched; the next ppoll reports the socket
            // again.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) p.broken = true;
            return;
        }
        auto now = Clock::now();
        // A client accepted at t with a 20 ms round trip that is read at t+5 ms gets a due time of
        // max(t+5, t+20) + 10 = t+30 ms.
        if (fromClient) now = std::max(now, p.accepted + roundTrip_);
        // A read of 0 bytes becomes the empty end-of-stream chunk.
        Chunk c{now + half, std::string(buffer, static_cast<size_t>(n)), n == 0};
        d.queued += c.bytes.size();
        d.readDone = n == 0;
        d.queue.push_back(std::move(c));
    };
    // Passes on to `to` what is due in d by now.
    auto deliver = [&](Pair& p, int to, Direction& d, Clock::time_point now) {
        // This is cleared here and set again only when `to` refuses part of a due chunk.
        d.blocked = false;
        while (!d.queue.empty() && d.queue.front().due <= now) {
            Chunk& c = d.queue.front();
            if (c.eof) {
                // Only the write side is shut, so the other way keeps flowing.
                shutdown(to, SHUT_WR);
                d.shut = true;
                d.queue.pop_front();
                continue;
            }
            // With MSG_NOSIGNAL a vanished peer returns an error and marks the pair broken, rather
            // than raising SIGPIPE.
            const ssize_t n = send(to, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    d.blocked = true;
                } else {
                    p.broken = true;
                }
                return;
            }
            d.queued -= static_cast<size_t>(n);
            // The unsent rest stays at the front, and the direction now waits for POLLOUT instead
            // of its timer.
            if (static_cast<size_t>(n) < c.bytes.size()) {
                c.bytes.erase(0, static_cast<size_t>(n));
                d.blocked = true;
                return;
            }
            d.queue.pop_front();
        }
    };
    auto startConnect = [&](Pair& p) {
        p.target = socket(AddressOf(relay_.target)->sa_family,
                          SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (p.target < 0) {
            p.broken = true;
            return;
        }
        noDelay(p.target);
        if (connect(p.target, AddressOf(relay_.target),
                    static_cast<socklen_t>(relay_.target.bytes.size())) == 0) {
            return;
        }
        if (errno == EINPROGRESS) {
            p.connecting = true;
        } else {
            p.broken = true;
        }
    };

    std::vector<pollfd> fds;
    // Entry i of fds, for i of 2 or more, belongs to owners[i - 2].
    std::vector<Pair*> owners;  // per pollfd past the first two
    while (!stopping_) {
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        auto wakeAt = [&](Clock::time_point t) {
            if (!next || t < *next) next = t;
        };
        for (auto& p : pairs) {
            // The connect has not started yet and is held until connectAt.
            if (p.target < 0 && !p.broken) {
                if (now >= p.connectAt) {
                    startConnect(p);
                } else {
                    wakeAt(p.connectAt);
                }
            }
            // Client bytes wait in up's queue until the target is connected.
            if (p.connected() && !p.broken) deliver(p, p.target, p.up, now);
            if (!p.broken) deliver(p, p.client, p.down, now);
            for (const Direction* d : {&p.up, &p.down}) {
                // A blocked direction is skipped here; its past due time would otherwise make
                // every ppoll return at once.
                if (!d->blocked && !d->queue.empty()) wakeAt(d->queue.front().due);
            }
        }
        // Removing a pair destroys it, which closes both of its sockets.
        pairs.remove_if([](const Pair& p) { return p.done(); });

        fds.clear();
        owners.clear();
        fds.push_back({relay_.listener, POLLIN, 0});
        fds.push_back({relay_.wake, POLLIN, 0});
        for (auto& p : pairs) {
            short c = 0, t = 0;
            // At kMaxQueued the client is not read, so its own send buffer fills and it slows
            // down.
            if (!p.up.readDone && p.up.queued < kMaxQueued) c |= POLLIN;
            if (p.down.blocked) c |= POLLOUT;
            if (p.connecting) {
                t |= POLLOUT;
            } else if (p.target >= 0) {
                if (!p.down.readDone && p.down.queued < kMaxQueued) t |= POLLIN;
                if (p.up.blocked) t |= POLLOUT;
            }
            // A socket waited on for nothing is left out: its hang-up would
            // wake every poll while its other way still has bytes in time.
            fds.push_back({c != 0 ? p.client : -1, c, 0});
            // A pointer is pushed even for a -1 entry, so that the indices stay aligned with fds.
            owners.push_back(&p);
            if (p.target >= 0) {
                fds.push_back({t != 0 ? p.target : -1, t, 0});
                owners.push_back(&p);
            }
        }
        timespec timeout{};
        // A null timeout lets ppoll wait with no limit when nothing is due, until a socket or the
        // wake event is ready.
        timespec* wait = nullptr;
        if (next) {
            const auto left =
                std::max<Clock::duration>(*next - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            wait = &timeout;
        }
        // An interrupted wait just loops again; any other failure ends run().
        if (ppoll(fds.data(), fds.size(), wait, nullptr) < 0 && errno != EINTR) break;

        for (size_t i = 2; i < fds.size(); ++i) {
            Pair& p = *owners[i - 2];
            const short got = fds[i].revents;
            // A broken pair is skipped here and removed on the next pass.
            if (got == 0 || p.broken) continue;
            if (fds[i].fd == p.client) {
                // Hang-ups and errors are read too, so that recv reports the end or marks the pair
                // broken.
                if (got & (POLLIN | POLLHUP | POLLERR)) readInto(p, p.client, p.up, true);
            } else if (p.connecting) {
                int err = 0;
                socklen_t len = sizeof err;
                // SO_ERROR holds the outcome of the non-blocking connect.
                getsockopt(p.target, SOL_SOCKET, SO_ERROR, &err, &len);
                p.connecting = false;
                if (err != 0) p.broken = true;  // refused: the client sees its connection end
            } else if (got & (POLLIN | POLLHUP | POLLERR)) {
                readInto(p, p.target, p.down, false);
            }
        }
        // The wake entry is never read; stopping_ is checked at the top of the loop.
        if (fds[0].revents & POLLIN) {
            for (;;) {
                const int fd =
                    accept4(relay_.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                noDelay(fd);
                Pair& p = pairs.emplace_back();
                p.client = fd;
                p.accepted = Clock::now();
                // For example, a client accepted at t with a 20 ms round trip has its target
                // connect started at t+10 ms.
                p.connectAt = p.accepted + half;
                if (onAccepted) onAccepted(++accepted);
            }
        }
    }
    // Every remaining pair is destroyed here, closing its sockets before run() returns.
    pairs.clear();
}

}  // namespace velmora::tools
