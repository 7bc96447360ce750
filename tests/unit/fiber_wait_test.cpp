// The one way fibers wait: each way a wait can end, and the process-wide usleep built on it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fiber/fiber.hpp"
#include "fiber/wait.hpp"

namespace wren {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using End = fiber::Wait::End;
using Clock = fiber::Wait::Clock;

// What a case may use: its thread, its scheduler, and a record of what ran when (which,
// unlike this, outlives the fiber).
struct Env {
    net::io_context& io;
    fiber::Scheduler& sched;
    fiber::Fiber& self;
    std::vector<std::string>& events;
};

struct Case {
    const char* name;
    std::function<End(Env&)> run;  // in a fiber; its own expectations inside
    End want;
    std::vector<std::string> events;  // in order, the waiting fiber's "end" included
};

// Runs the case in a fiber of a fresh scheduler, which ends when the thread runs dry (a
// fiber still waiting then has its wait refused).
End runCase(const Case& c, std::vector<std::string>& events) {
    net::io_context io(1);
    std::optional<End> got;
    {
        fiber::Scheduler s(io);
        net::post(io, [&] {
            s.Spawn([&] {
                Env env{io, s, *fiber::Fiber::Current(), events};
                got = c.run(env);
                events.push_back("end");
            });
        });
        io.run();
    }
    EXPECT_TRUE(got.has_value()) << c.name;
    return got.value_or(End::Stopped);
}

TEST(Wait, EndsAsTheTableSays) {
    const Case cases[] = {
        // A completion handler on the thread's own stack ends the wait it finds.
        {"woken by a handler",
         [](Env& e) {
             fiber::Wait w(e.self);
             bool done = false;
             net::post(e.io, [&] {
                 e.events.push_back("handler");
                 done = true;
                 w.Wake();
             });
             return w.Until([&] { return done; });
         },
         End::Woken,
         {"handler", "end"}},
        // A wake that comes before the wait began is kept: the fiber does not suspend.
        {"woken before the wait",
         [](Env& e) {
             fiber::Wait w(e.self);
             net::post(e.io, [&events = e.events] { events.push_back("other turn"); });
             w.Wake();
             return w.Until();
         },
         End::Woken,
         {"end", "other turn"}},
        // Another fiber of the thread ends it; the waiting fiber runs after that one's turn.
        {"woken by another fiber",
         [](Env& e) {
             fiber::Wait w(e.self);
             e.sched.Spawn([&] {
                 w.Wake();
                 e.events.push_back("waker");
             });
             return w.Until(Clock::now() + 1h);
         },
         End::Woken,
         {"waker", "end"}},
        // A wake that leaves the condition false keeps the fiber waiting for the next.
        {"woken early, waits on",
         [](Env& e) {
             fiber::Wait w(e.self);
             int wakes = 0;
             net::post(e.io, [&] {
                 ++wakes;
                 w.Wake();
                 net::post(e.io, [&] {
                     ++wakes;
                     e.events.push_back("second wake");
                     w.Wake();
                 });
             });
             const End end = w.Until([&] { return wakes == 2; });
             EXPECT_EQ(wakes, 2);
             return end;
         },
         End::Woken,
         {"second wake", "end"}},
        // Nothing wakes it: the deadline ends it.
        {"timed out",
         [](Env& e) { return fiber::Wait(e.self).Until([] { return false; }, Clock::now() + 2ms); },
         End::TimedOut,
         {"end"}},
        // A deadline already past ends it without suspending.
        {"deadline passed already",
         [](Env& e) {
             net::post(e.io, [&events = e.events] { events.push_back("other turn"); });
             return fiber::Wait(e.self).Until(Clock::now() - 1ms);
         },
         End::TimedOut,
         {"end", "other turn"}},
        // What it waits for being there wins over a passed deadline.
        {"done and past its deadline",
         [](Env& e) { return fiber::Wait(e.self).Until([] { return true; }, Clock::now() - 1ms); },
         End::Woken,
         {"end"}},
        // The scheduler's stop ends it (the loop will not run again), and later waits at once.
        {"cancelled by the stop",
         [](Env& e) {
             net::post(e.io, [&e] { e.io.stop(); });
             const End first = fiber::Wait(e.self).Until();
             e.events.push_back("refused");
             EXPECT_EQ(fiber::Wait(e.self).Until(Clock::now() + 1h), End::Stopped);
             return first;
         },
         End::Stopped,
         {"refused", "end"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> events;
        EXPECT_EQ(runCase(c, events), c.want) << c.name;
        EXPECT_EQ(events, c.events) << c.name;
    }
}

// The process's usleep is this one, for every library that calls it (the driver reaches it
// through the dynamic linker): in a fiber it suspends only the fiber, elsewhere it sleeps.
TEST(Usleep, ReplacesLibcsForTheProcess) {
    using Usleep = int (*)(useconds_t);
    const auto linked = reinterpret_cast<Usleep>(::dlsym(RTLD_DEFAULT, "usleep"));
    ASSERT_NE(linked, nullptr);
    EXPECT_EQ(linked, static_cast<Usleep>(&::usleep));

    const auto start = Clock::now();
    EXPECT_EQ(linked(2000), 0);
    EXPECT_GE(Clock::now() - start, 2ms);

    net::io_context io(1);
    fiber::Scheduler s(io);
    std::vector<std::string> order;
    net::post(io, [&] {
        s.Spawn([&] {
            EXPECT_EQ(linked(20'000), 0);
            order.push_back("sleeper");
        });
        s.Spawn([&] { order.push_back("other"); });
    });
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"other", "sleeper"}));
}

}  // namespace
}  // namespace wren
