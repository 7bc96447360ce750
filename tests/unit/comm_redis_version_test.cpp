// The content version's two time rules, on a clock the test sets and against a server the
// test scripts: a value read is current until its GET was sent plus the lease; an advance
// returns no earlier than its reply plus the lease (a refused one: its DEL's reply).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/scripted_redis.hpp"
#include "comm/redis_client.hpp"
#include "comm/redis_version.hpp"
#include "fiber/fiber.hpp"

namespace wren {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Command;
using test::ScriptedRedis;

// A clock that moves only when the test moves it; read on the I/O thread, moved by the
// server's thread too.
struct TestClock {
    std::atomic<int64_t> micros{0};
    Clock::time_point Now() const { return Clock::time_point(std::chrono::microseconds(micros.load())); }
    void Set(Clock::time_point t) {
        micros.store(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
    }
};

Clock::time_point at(std::chrono::microseconds since) { return Clock::time_point(since); }

constexpr auto kLease = 10ms;

// A version on the test's clock; its advances' waits are recorded (and move the clock)
// instead of sleeping.
struct Fixture {
    explicit Fixture(const ScriptedRedis& server, comm::RedisOptions client = {})
        : version(std::make_shared<comm::RedisClient>(withAddr(std::move(client), server.Addr())), "v",
                  comm::RedisVersion::Options{.bound = 1s,
                                              .lease = kLease,
                                              .now = [this] { return clock.Now(); },
                                              .waitUntil =
                                                  [this](Clock::time_point until) {
                                                      waitedUntil.push_back(until);
                                                      clock.Set(until);
                                                  }}) {}
    static comm::RedisOptions withAddr(comm::RedisOptions o, std::string addr) {
        o.Addr = std::move(addr);
        return o;
    }
    // Runs `body` in a fiber of an I/O thread of its own, to its end.
    void InFiber(std::function<void()> body) {
        net::io_context io(1);
        {
            fiber::Scheduler s(io);
            net::post(io, [&] { s.Spawn([&] { body(); }); });
            io.run();
        }
    }
    TestClock clock;
    std::vector<Clock::time_point> waitedUntil;
    comm::RedisVersion version;
};

// Rule 1: however late the GET's reply comes, the value is current until the GET was sent
// plus the lease, not the reply.
TEST(RedisVersion, AValueIsCurrentUntilItsSendPlusTheLease) {
    TestClock* clock = nullptr;
    ScriptedRedis server([&](const Command& cmd) -> std::string {
        EXPECT_EQ(cmd[0], "GET");
        clock->Set(at(1007ms));  // the reply is slow
        return "$2\r\n42\r\n";
    });
    Fixture fx(server);
    clock = &fx.clock;
    fx.clock.Set(at(1000ms));  // when the GET is sent
    fx.InFiber([&] {
        auto v = fx.version.Read();
        ASSERT_TRUE(v) << v.error().Text();
        EXPECT_EQ(*v, "42");
        fx.clock.Set(at(1000ms) + kLease - 1us);
        auto last = fx.version.Last();
        ASSERT_TRUE(last);
        EXPECT_TRUE(last->current);
        EXPECT_EQ(fx.version.Read().value_or(""), "42");  // within the lease: no round trip
        fx.clock.Set(at(1000ms) + kLease);
        last = fx.version.Last();
        ASSERT_TRUE(last);
        EXPECT_FALSE(last->current);
        EXPECT_EQ(last->value, "42");
    });
    EXPECT_EQ(server.Received(), std::vector<std::string>{"GET"});
}

// Rule 2: an advance returns only once its reply plus the lease has come, measured from
// the reply rather than the send; a refused one (a full server) deletes the version and
// waits the same from the DEL's reply, after which a read finds no version and fails.
TEST(RedisVersion, AnAdvanceReturnsAtItsReplyPlusTheLease) {
    struct Case {
        const char* claim;
        std::string incrReply;
        bool advanced;
        std::vector<std::string> received;
    };
    const Case cases[] = {
        {"an advance", ":43\r\n", true, {"SET", "INCR", "GET"}},
        {"a refused advance",
         "-OOM command not allowed when used memory > 'maxmemory'.\r\n",
         false,
         {"SET", "INCR", "DEL", "GET", "SET", "GET"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claim);
        TestClock* clock = nullptr;
        ScriptedRedis server([&](const Command& cmd) -> std::string {
            if (cmd[0] == "SET") return c.advanced ? "+OK\r\n" : "-OOM full\r\n";
            if (cmd[0] == "INCR") {
                clock->Set(at(2007ms));
                return c.incrReply;
            }
            if (cmd[0] == "DEL") {
                clock->Set(at(2009ms));
                return ":1\r\n";
            }
            return c.advanced ? "$2\r\n43\r\n" : "$-1\r\n";  // GET: refused, the version is gone
        });
        Fixture fx(server);
        clock = &fx.clock;
        fx.clock.Set(at(2000ms));
        fx.InFiber([&] {
            auto r = fx.version.Advance();
            ASSERT_EQ(fx.waitedUntil.size(), 1u);
            EXPECT_EQ(fx.waitedUntil[0], (c.advanced ? at(2007ms) : at(2009ms)) + kLease);
            EXPECT_EQ(r.has_value(), c.advanced);
            EXPECT_EQ(r.value_or("failed"), c.advanced ? "43" : "failed");
            EXPECT_EQ(fx.version.Refused(), !c.advanced);
            // Refused: a read finds no version and cannot make one; else it finds the new one.
            EXPECT_EQ(fx.version.Read().has_value(), c.advanced);
        });
        EXPECT_EQ(server.Received(), c.received);
    }
}

// Both connections of a thread, the advances' and the reads', first authenticate and select
// the database.
TEST(RedisVersion, EachConnectionAuthenticatesAndSelectsFirst) {
    ScriptedRedis server([](const Command& cmd) -> std::string {
        if (cmd[0] == "AUTH") return cmd.size() == 3 && cmd[1] == "user" && cmd[2] == "secret" ? "+OK\r\n" : "-ERR\r\n";
        if (cmd[0] == "SELECT") return cmd[1] == "3" ? "+OK\r\n" : "-ERR\r\n";
        if (cmd[0] == "INCR") return ":5\r\n";
        if (cmd[0] == "GET") return "$1\r\n5\r\n";
        return "+OK\r\n";
    });
    Fixture fx(server, {.DB = 3, .Username = "user", .Password = "secret"});
    fx.InFiber([&] {
        EXPECT_EQ(fx.version.Advance().value_or("failed"), "5");
        EXPECT_EQ(fx.version.Read().value_or("failed"), "5");
    });
    EXPECT_EQ(server.Received(), (std::vector<std::string>{"AUTH", "SELECT", "SET", "INCR", "AUTH", "SELECT", "GET"}));
}

}  // namespace
}  // namespace wren
