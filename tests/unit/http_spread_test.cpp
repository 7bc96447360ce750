// Kept-alive clients packed on one I/O thread spread out when they keep it busy: between
// requests, a busy thread hands a connection to a thread that is not, and the client sees
// nothing of it but its answers.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "http_harness.hpp"

namespace wren {
namespace {

using testing::Get;

// Runs on the thread's clock for `ms`, so the I/O thread that runs it is busy.
void spin(int ms) {
    auto cpu = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec * 1000000000LL + ts.tv_nsec;
    };
    const long long end = cpu() + ms * 1000000LL;
    while (cpu() < end) {
    }
}

// Two clients on one thread, the other thread idle: once the first is busy, one client's
// answers come from the other thread, on the same connection, and every answer is whole.
TEST(Spread, BusyThreadHandsOnAConnection) {
    testing::TestService server{
        [](api::ApiRouter& r) {
            r.GET("/thread", [](http::Context&, api::ApiSession&) {
                spin(1);
                return api::Ok(std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
            });
        },
        testing::TestConf(), [](http::EngineOptions& o) { o.ioThreads = 2; }};
    testing::Client a(server.Port()), b(server.Port());
    const std::string firstA = a.Exchange(Get("/thread")).body;
    ASSERT_EQ(b.Exchange(Get("/thread")).body, firstA);  // packed: both on the first thread
    // Both clients at once, so the thread always has a request waiting.
    std::atomic<bool> moved{false};
    std::atomic<int> faults{0};
    auto hammer = [&](testing::Client& c) {
        for (int i = 0; i < 2000 && !moved.load(); ++i) {
            const auto r = c.Exchange(Get("/thread"));
            if (!r.ok || r.status != 200) return static_cast<void>(++faults);
            if (r.body != firstA) moved = true;
        }
    };
    std::thread other([&] { hammer(b); });
    hammer(a);
    other.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_TRUE(moved.load());
    // Both connections still carry requests.
    EXPECT_EQ(a.Exchange(Get("/thread")).status, 200);
    EXPECT_EQ(b.Exchange(Get("/thread")).status, 200);
}

}  // namespace
}  // namespace wren
