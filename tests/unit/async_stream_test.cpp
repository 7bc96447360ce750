// The driver stream over Asio, against a loopback peer: the driver's read, write, poll and
// time-out conventions hold, and a waiting read suspends only its fiber.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "fiber/fiber.hpp"
#include "store/async_stream.hpp"
#include "store/mongo.hpp"

namespace wren {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// A loopback listener whose one accepted connection is driven by `peer` on a thread.
class Peer {
public:
    explicit Peer(std::function<void(int fd)> peer) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 4);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, peer = std::move(peer)] {
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) return;
            peer(fd);
            ::close(fd);
        });
    }
    ~Peer() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    uint16_t Port() const { return port_; }

private:
    int listen_;
    uint16_t port_ = 0;
    std::thread thread_;
};

void sendText(int fd, std::string_view s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

mongoc_host_list_t hostOf(uint16_t port) {
    mongoc_host_list_t h{};
    std::strcpy(h.host, "127.0.0.1");
    std::snprintf(h.host_and_port, sizeof h.host_and_port, "127.0.0.1:%u", port);
    h.port = port;
    h.family = AF_INET;
    return h;
}

// Runs `body(stream)` in a fiber with a stream connected to `port`; a second fiber counts
// the turns the thread takes meanwhile, so a test can see that it was not blocked.
struct InFiber {
    std::atomic<int> otherTurns{0};

    // From another thread: returns once the second fiber has taken `n` more turns, which it
    // can only do while the body's fiber is suspended.
    void WaitTurns(int n) {
        const int until = otherTurns.load() + n;
        for (int t = otherTurns.load(); t < until; t = otherTurns.load()) otherTurns.wait(t);
    }

    void operator()(uint16_t port, const std::function<void(mongoc_stream_t*)>& body) {
        mongo::Init();
        net::io_context io(1);
        fiber::Scheduler s(io);
        bool done = false;
        net::post(io, [&] {
            s.Spawn([&] {
                mongo::UriPtr uri(mongoc_uri_new("mongodb://127.0.0.1/?connectTimeoutMS=2000"));
                const mongoc_host_list_t host = hostOf(port);
                bson_error_t err;
                mongoc_stream_t* st = mongo::InitiateAsyncStream(uri.get(), &host, nullptr, &err);
                ASSERT_NE(st, nullptr) << err.message;
                body(st);
                mongoc_stream_destroy(st);
                done = true;
            });
            s.Spawn([&] {
                while (!done) {
                    ++otherTurns;
                    otherTurns.notify_all();
                    fiber::SleepFor(1000);
                }
            });
        });
        io.run();
    }
};

// A read of at least `min` bytes gathers pieces that arrive apart, and the thread serves
// its other fiber while it waits; read-ahead bytes serve the next read.
TEST(AsyncStream, ReadsAtLeastMinWhileOthersRun) {
    InFiber run;
    Peer peer([&](int fd) {
        sendText(fd, "abc");
        run.WaitTurns(4);  // the read holds "abc" and waits for the rest
        sendText(fd, "defgh");
    });
    run(peer.Port(), [](mongoc_stream_t* st) {
        char buf[6] = {};
        EXPECT_EQ(mongoc_stream_read(st, buf, 6, 6, 2000), 6);
        EXPECT_EQ(std::string(buf, 6), "abcdef");
        char rest[8] = {};
        EXPECT_EQ(mongoc_stream_read(st, rest, sizeof rest, 2, 2000), 2);
        EXPECT_EQ(std::string(rest, 2), "gh");
    });
    EXPECT_GT(run.otherTurns.load(), 3);
}

// The time-out conventions: a read that gets nothing in time fails as timed out; a read
// that may only try fails as "try again"; a closed peer ends reads.
TEST(AsyncStream, TimeOutsAndClosedPeer) {
    Peer peer([](int fd) {
        char b;
        ::recv(fd, &b, 1, 0);  // until the stream says "close now"
    });
    InFiber run;
    run(peer.Port(), [](mongoc_stream_t* st) {
        char buf[4];
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(mongoc_stream_read(st, buf, 4, 1, 50), -1);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
        EXPECT_TRUE(mongoc_stream_timed_out(st));
        EXPECT_FALSE(mongoc_stream_should_retry(st));

        EXPECT_EQ(mongoc_stream_read(st, buf, 4, 0, 0), -1);
        EXPECT_TRUE(mongoc_stream_should_retry(st));
        EXPECT_FALSE(mongoc_stream_check_closed(st));

        char go = 'x';
        EXPECT_EQ(mongoc_stream_write(st, &go, 1, 1000), 1);
        mongoc_stream_poll_t p{st, POLLIN, 0};
        EXPECT_EQ(mongoc_stream_poll(&p, 1, 2000), 1);  // the peer's close is readable
        EXPECT_TRUE(mongoc_stream_check_closed(st));
        EXPECT_EQ(mongoc_stream_read(st, buf, 4, 1, 1000), -1);
        EXPECT_EQ(mongoc_stream_read(st, buf, 4, 0, 1000), 0);
    });
}

// A write larger than the socket takes at once waits for the peer and sends every byte;
// a poll with nothing to read waits out its time-out and reports nothing.
TEST(AsyncStream, LargeWriteAndIdlePoll) {
    constexpr size_t kBytes = 8 << 20;
    size_t received = 0;
    InFiber run;
    std::latch writing(1);
    auto peer = std::make_unique<Peer>([&](int fd) {
        writing.wait();
        run.WaitTurns(4);  // the write has filled the socket and waits for the peer
        std::string buf(1 << 16, '\0');
        while (received < kBytes) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            received += static_cast<size_t>(n);
        }
    });
    run(peer->Port(), [&](mongoc_stream_t* st) {
        mongoc_stream_poll_t p{st, POLLIN, 0};
        EXPECT_EQ(mongoc_stream_poll(&p, 1, 30), 0);
        std::string big(kBytes, 'w');
        writing.count_down();
        mongoc_iovec_t iov[2] = {{.iov_base = big.data(), .iov_len = kBytes / 2},
                                 {.iov_base = big.data() + kBytes / 2, .iov_len = kBytes / 2}};
        EXPECT_EQ(mongoc_stream_writev(st, iov, 2, 5000), static_cast<ssize_t>(kBytes));
    });
    peer.reset();  // the peer has read everything
    EXPECT_EQ(received, kBytes);
    EXPECT_GT(run.otherTurns.load(), 3);
}

// The initiator always gives a stream at once (the driver may call it holding its topology
// lock, and takes that lock again on a null stream): a connect that fails shows at the
// first poll, as a refused one, and the first write fails; a host name is resolved then.
TEST(AsyncStream, ConnectOutcomeShowsAtFirstUse) {
    uint16_t gone;
    {
        Peer p([](int) {});
        gone = p.Port();
    }
    std::atomic<bool> reached{false};
    auto live = std::make_unique<Peer>([&](int fd) {
        char b[4];
        reached = ::recv(fd, b, sizeof b, MSG_WAITALL) == 4;
    });
    struct Row {
        const char* claim;
        const char* host;
        uint16_t port;
        bool connects;
    };
    const Row rows[] = {
        {"a numeric address nobody listens on", "127.0.0.1", gone, false},
        {"a name whose addresses nobody listens on", "localhost", gone, false},
        {"a name resolved at the first use", "localhost", live->Port(), true},
    };
    mongo::Init();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.claim);
        net::io_context io(1);
        fiber::Scheduler s(io);
        net::post(io, [&] {
            s.Spawn([&] {
                mongo::UriPtr uri(mongoc_uri_new("mongodb://127.0.0.1/?connectTimeoutMS=2000"));
                mongoc_host_list_t host = hostOf(row.port);
                std::strcpy(host.host, row.host);
                host.family = AF_UNSPEC;
                bson_error_t err{};
                mongoc_stream_t* st = mongo::InitiateAsyncStream(uri.get(), &host, nullptr, &err);
                ASSERT_NE(st, nullptr);
                mongoc_stream_poll_t p{st, POLLOUT, 0};
                EXPECT_EQ(mongoc_stream_poll(&p, 1, 2000), 1);
                EXPECT_EQ((p.revents & POLLHUP) != 0, !row.connects) << p.revents;
                char bytes[4] = {'p', 'i', 'n', 'g'};
                mongoc_iovec_t iov{.iov_base = bytes, .iov_len = sizeof bytes};
                EXPECT_EQ(mongoc_stream_writev(st, &iov, 1, 2000), row.connects ? 4 : -1);
                mongoc_stream_destroy(st);
            });
        });
        io.run();
    }
    live.reset();  // the peer has read what came
    EXPECT_TRUE(reached.load());
}

}  // namespace
}  // namespace wren
