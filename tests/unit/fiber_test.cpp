// Fibers on one io_context: suspension and wake-up, interleaving on one thread, reuse, the
// end of a scheduler with fibers still waiting, and work beside a fiber.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/captured_stdout.hpp"
#include "fiber/beside.hpp"
#include "fiber/fiber.hpp"
#include "util/error.hpp"

namespace wren {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Suspends the current fiber until the timer fires; false when the scheduler stops first.
bool waitTimer(std::chrono::milliseconds d) {
    fiber::Fiber* f = fiber::Fiber::Current();
    net::steady_timer t(f->Home().Io(), d);
    const fiber::Waker w = f->Prepare();
    t.async_wait([w](const boost::system::error_code&) { w.Wake(); });
    return f->Suspend();
}

// A fault a task lets out is caught in its fiber, printed and counted, whatever it is; the
// fiber then runs the next task.
TEST(Fiber, EscapedFaultIsPrintedAndCounted) {
    net::io_context io(1);
    const uint64_t before = fiber::EscapedTaskFaults();
    bool after = false;
    ::testing::internal::CaptureStdout();
    {
        fiber::Scheduler s(io);
        net::post(io, [&] {
            s.Spawn([] { throw std::runtime_error("kaput"); });
            s.Spawn([] { throw 7; });
            s.Spawn([&] { after = true; });
        });
        io.run();
    }
    const std::string out = test::CapturedStdout();
    EXPECT_EQ(fiber::EscapedTaskFaults() - before, 2u);
    EXPECT_TRUE(after);
    EXPECT_NE(out.find("fiber: a task let a fault out: kaput\n"), std::string::npos) << out;
    EXPECT_NE(out.find("fiber: a task let a fault out: (not a std::exception)\n"), std::string::npos) << out;
}

// Fibers that wait interleave on the one thread: the short wait ends first, whatever the
// order they started in, and the thread never runs two at once.
TEST(Fiber, WaitsInterleaveOnOneThread) {
    net::io_context io(1);
    std::vector<std::string> order;
    {
        fiber::Scheduler s(io);
        net::post(io, [&] {
            s.Spawn([&] {
                order.push_back("long start");
                EXPECT_TRUE(waitTimer(60ms));
                order.push_back("long end");
            });
            s.Spawn([&] {
                order.push_back("short start");
                EXPECT_TRUE(waitTimer(5ms));
                order.push_back("short end");
            });
            EXPECT_EQ(s.Busy(), 2u);
        });
        io.run();
        EXPECT_EQ(s.Busy(), 0u);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"long start", "short start", "short end", "long end"}));
}

// A wake that comes before the suspension (the operation ended at once) is not lost, and
// a Waker of an ended suspension does nothing.
TEST(Fiber, EarlyWakeAndStaleWaker) {
    net::io_context io(1);
    fiber::Scheduler s(io);
    fiber::Waker stale;
    int resumed = 0;
    net::post(io, [&] {
        s.Spawn([&] {
            fiber::Fiber* f = fiber::Fiber::Current();
            fiber::Waker w = f->Prepare();
            w.Wake();  // from inside the fiber itself
            EXPECT_TRUE(f->Suspend());
            EXPECT_FALSE(w.Waiting());
            stale = w;
            ++resumed;
            EXPECT_TRUE(waitTimer(5ms));
            ++resumed;
        });
        stale.Wake();  // names the first suspension, which is over
    });
    io.run();
    EXPECT_EQ(resumed, 2);
}

// A woken fiber's waker posted from another fiber runs it later, from the thread's stack.
TEST(Fiber, WakeFromAnotherFiber) {
    net::io_context io(1);
    fiber::Scheduler s(io);
    fiber::Waker parked;
    std::vector<int> order;
    net::post(io, [&] {
        s.Spawn([&] {
            fiber::Fiber* f = fiber::Fiber::Current();
            parked = f->Prepare();
            order.push_back(1);
            EXPECT_TRUE(f->Suspend());
            order.push_back(3);
        });
        s.Spawn([&] {
            parked.Wake();
            order.push_back(2);
        });
    });
    io.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Fibers are reused: many short tasks in a row run on a few fibers, each on a stack that
// holds a deep frame.
TEST(Fiber, ReusedForManyTasks) {
    net::io_context io(1);
    fiber::Scheduler s(io);
    int done = 0;
    std::function<int(int)> deep = [&](int n) {
        volatile char frame[1024];
        frame[0] = static_cast<char>(n);
        return n == 0 ? frame[0] : deep(n - 1) + frame[0] - static_cast<char>(n) + 1;
    };
    for (int i = 0; i < 1000; ++i) {
        net::post(io, [&] {
            s.Spawn([&] {
                EXPECT_EQ(deep(64), 64);
                ++done;
            });
        });
    }
    io.run();
    EXPECT_EQ(done, 1000);
    EXPECT_EQ(s.Busy(), 0u);
}

// A scheduler that ends with fibers still suspended resumes them with the wait refused, so
// each task runs to its end (its destructors with it); idle fibers simply end.
TEST(Fiber, EndingSchedulerEndsWaitingFibers) {
    net::io_context io(1);
    int ended = 0;
    bool refused = false;
    {
        fiber::Scheduler s(io);
        net::post(io, [&] {
            s.Spawn([&] {
                struct Counts {
                    int& n;
                    ~Counts() { ++n; }
                } c{ended};
                refused = !waitTimer(std::chrono::hours(1));
                EXPECT_FALSE(waitTimer(1ms));  // later waits give up at once
            });
            s.Spawn([] {});
            io.stop();
        });
        io.run();
        EXPECT_EQ(s.Busy(), 1u);
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(ended, 1);
}

// SleepFor suspends a fiber (others run meanwhile) and sleeps the thread elsewhere.
TEST(Fiber, SleepFor) {
    const auto start = std::chrono::steady_clock::now();
    fiber::SleepFor(2000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);

    net::io_context io(1);
    fiber::Scheduler s(io);
    std::vector<std::string> order;
    net::post(io, [&] {
        s.Spawn([&] {
            fiber::SleepFor(20'000);
            order.push_back("sleeper");
        });
        s.Spawn([&] { order.push_back("other"); });
    });
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"other", "sleeper"}));
}

// Work beside a fiber starts when the caller suspends and overlaps its wait; Join gives the
// result at once when the work has ended, and waits for it otherwise.
TEST(Beside, OverlapsTheCallersWait) {
    net::io_context io(1);
    fiber::Scheduler s(io);
    std::vector<std::string> order;
    net::post(io, [&] {
        s.Spawn([&] {
            fiber::Fiber* f = fiber::Fiber::Current();
            const fiber::Waker caller = f->Prepare();
            fiber::Beside<int> ended([&] {
                order.push_back("work");
                caller.Wake();
                return 7;
            });
            order.push_back("caller waits");
            EXPECT_TRUE(f->Suspend());
            order.push_back("caller resumes");
            EXPECT_EQ(ended.Join(), 7);

            fiber::Beside<std::string> waiting([] {
                EXPECT_TRUE(waitTimer(5ms));
                return std::string("late");
            });
            EXPECT_EQ(waiting.Join(), "late");
        });
    });
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"caller waits", "work", "caller resumes"}));
}

// The caller learns why the work gave nothing: the error it returned, or the fault it
// threw; outside a fiber the work runs in Join.
TEST(Beside, FailureAndOutsideAFiber) {
    net::io_context io(1);
    fiber::Scheduler s(io);
    net::post(io, [&] {
        s.Spawn([] {
            fiber::Beside<int> failing([]() -> int { throw std::runtime_error("no"); });
            const Result<int> thrown = failing.Join();
            ASSERT_FALSE(thrown);
            EXPECT_EQ(thrown.error().Text(), "the work beside failed: no");

            fiber::Beside<int> refused([]() -> Result<int> { return Fail("count refused", 2); });
            const Result<int> returned = refused.Join();
            ASSERT_FALSE(returned);
            EXPECT_EQ(returned.error().Text(), "count refused");
            EXPECT_EQ(returned.error().code, 2);

            fiber::Beside<int> counted([]() -> Result<int> { return 25; });
            EXPECT_EQ(counted.Join(), 25);
        });
    });
    io.run();

    fiber::Beside<int> outsideFailing([]() -> int { throw std::runtime_error("no"); });
    const Result<int> thrown = outsideFailing.Join();
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().Text(), "the work beside failed: no");

    bool ran = false;
    fiber::Beside<int> outside([&] {
        ran = true;
        return 3;
    });
    EXPECT_FALSE(ran);
    EXPECT_EQ(outside.Join(), 3);
    EXPECT_TRUE(ran);
}

// A scheduler that stops while a caller waits in Join refuses that wait; the work, which
// owns its state, still runs to its end after the caller has returned.
TEST(Beside, StopWhileJoining) {
    net::io_context io(1);
    bool joinEmpty = false;
    std::string why;
    int workEnded = 0;
    {
        fiber::Scheduler s(io);
        net::post(io, [&] {
            s.Spawn([&] {
                fiber::Beside<int> work([&workEnded, &io] {
                    net::post(io, [&io] { io.stop(); });
                    EXPECT_FALSE(waitTimer(std::chrono::hours(1)));
                    ++workEnded;
                    return 1;
                });
                const Result<int> joined = work.Join();
                joinEmpty = !joined.has_value();
                if (!joined) why = joined.error().Text();
            });
        });
        io.run();
        EXPECT_EQ(s.Busy(), 2u);
    }
    EXPECT_TRUE(joinEmpty);
    EXPECT_EQ(why, "stopping before the work beside ended");
    EXPECT_EQ(workEnded, 1);
}

}  // namespace
}  // namespace wren
