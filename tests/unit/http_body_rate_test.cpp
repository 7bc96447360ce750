// The minimum pace of a request body: the rate rule itself, and its windows as the
// deadline sweep meets them (times given by the test).
#include <gtest/gtest.h>

#include "http/body_rate.hpp"

namespace wren {
namespace {

using namespace std::chrono_literals;
using http::BelowBodyRate;
using http::BodyRate;

TEST(BodyRateRule, BelowTheMinimum) {
    struct Case {
        const char* claim;
        uint64_t bytes;
        std::chrono::nanoseconds elapsed;
        uint64_t min;
        bool below;
    };
    const Case cases[] = {
        {"exactly the minimum is enough", 512 * 30, 30s, 512, false},
        {"one byte short is below", 512 * 30 - 1, 30s, 512, true},
        {"a byte a second is below 512", 30, 30s, 512, true},
        {"the actual elapsed time counts, not the window", 512 * 30, 31s, 512, true},
        {"no minimum never ends a body", 0, 300s, 0, false},
        {"no time yet is never below", 0, 0s, 512, false},
        {"huge figures do not overflow", UINT64_MAX, 1s, UINT64_MAX, false},
        {"huge minimum over a long time is not met by a little", 1, 1000000s, UINT64_MAX, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claim);
        EXPECT_EQ(BelowBodyRate(c.bytes, c.elapsed, c.min), c.below);
    }
}

TEST(BodyRateWindows, EachWindowMustMeetTheMinimum) {
    const BodyRate::Clock::time_point t0{};
    // Nothing is decided before a whole window has run, however little arrived.
    {
        BodyRate r(100, 2s);
        r.Start(t0);
        EXPECT_FALSE(r.TooSlow(t0 + 1s));
        EXPECT_TRUE(r.TooSlow(t0 + 2s));
    }
    // A burst in the first window buys no credit for a trickle in the next.
    {
        BodyRate r(100, 2s);
        r.Start(t0);
        r.Add(1'000'000);
        EXPECT_FALSE(r.TooSlow(t0 + 2s));
        r.Add(1);
        EXPECT_FALSE(r.TooSlow(t0 + 3s));
        EXPECT_TRUE(r.TooSlow(t0 + 4s));
    }
    // A steady pace at the minimum goes on window after window.
    {
        BodyRate r(100, 2s);
        r.Start(t0);
        for (int w = 1; w <= 5; ++w) {
            r.Add(200);
            EXPECT_FALSE(r.TooSlow(t0 + w * 2s)) << "window " << w;
        }
    }
    // A stopped body, a zero minimum or a zero window never end the connection.
    {
        BodyRate stopped(100, 2s);
        stopped.Start(t0);
        stopped.Stop();
        EXPECT_FALSE(stopped.TooSlow(t0 + 10s));
        BodyRate off(0, 2s);
        off.Start(t0);
        EXPECT_FALSE(off.TooSlow(t0 + 10s));
        BodyRate noWindow(100, 0s);
        noWindow.Start(t0);
        EXPECT_FALSE(noWindow.TooSlow(t0 + 10s));
    }
    // A body never started is not watched.
    EXPECT_FALSE(BodyRate(100, 2s).TooSlow(t0 + 10s));
}

}  // namespace
}  // namespace wren
