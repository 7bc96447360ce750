// The per-address write allowance's decision, on a clock the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/rate_limiter.hpp"

namespace wren::http {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

const Clock::time_point kStart = Clock::time_point{} + 1000h;

// One write of `address` at `at` after the start: the wait it is told (0s: allowed).
struct Step {
    const char* address;
    Clock::duration at;
    Clock::duration wantWait;
};

struct Case {
    const char* claim;
    int64_t perMinute;
    std::vector<Step> steps;
};

TEST(RateLimiter, DecisionsPerAddress) {
    const Case cases[] = {
        // Within the limit every write goes through at once.
        {"within the limit", 3, {{"10.0.0.1", 0s, 0s}, {"10.0.0.1", 1s, 0s}}},
        // The burst is the whole allowance; one more is told to wait one interval (60 s / 3).
        {"at the limit", 3, {{"10.0.0.1", 0s, 0s}, {"10.0.0.1", 0s, 0s}, {"10.0.0.1", 0s, 0s}, {"10.0.0.1", 0s, 20s}}},
        // The wait shrinks as time passes, and a refused write is not counted.
        {"a refusal is not counted",
         3,
         {{"10.0.0.1", 0s, 0s},
          {"10.0.0.1", 0s, 0s},
          {"10.0.0.1", 0s, 0s},
          {"10.0.0.1", 5s, 15s},
          {"10.0.0.1", 20s, 0s},
          {"10.0.0.1", 20s, 20s}}},
        // A minute after the burst the whole allowance is back.
        {"window roll-over",
         3,
         {{"10.0.0.1", 0s, 0s},
          {"10.0.0.1", 0s, 0s},
          {"10.0.0.1", 0s, 0s},
          {"10.0.0.1", 60s, 0s},
          {"10.0.0.1", 60s, 0s},
          {"10.0.0.1", 60s, 0s},
          {"10.0.0.1", 60s, 20s}}},
        // Sixty a minute: the 61st within the same instant waits a second.
        {"the default's 61st write", 60,
         [] {
             std::vector<Step> s(60, Step{"192.0.2.7", 0s, 0s});
             s.push_back({"192.0.2.7", 0s, 1s});
             return s;
         }()},
        // Each address has its own allowance; IPv6 addresses too.
        {"addresses apart",
         1,
         {{"10.0.0.1", 0s, 0s},
          {"10.0.0.2", 0s, 0s},
          {"2001:db8::1", 0s, 0s},
          {"10.0.0.1", 0s, 60s},
          {"2001:db8::1", 30s, 30s}}},
        // One address in two spellings is one client.
        {"an IPv4 address and its mapped form", 1, {{"10.0.0.1", 0s, 0s}, {"::ffff:10.0.0.1", 0s, 60s}}},
        // Texts that are no address share one allowance rather than escaping it.
        {"unreadable addresses", 1, {{"", 0s, 0s}, {"not an address", 0s, 60s}}},
    };
    for (const Case& c : cases) {
        RateLimiter limiter(c.perMinute, 1024);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(limiter.Take(s.address, kStart + s.at), s.wantWait) << c.claim << ", step " << i;
        }
    }
}

// Retry-After is whole seconds, rounded up, never 0.
TEST(RateLimiter, RetryAfterRoundsUp) {
    EXPECT_EQ(RetryAfterSeconds(20s), 20);
    EXPECT_EQ(RetryAfterSeconds(19s + 1ns), 20);
    EXPECT_EQ(RetryAfterSeconds(1ms), 1);
}

std::string address(int i) { return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

// The table never grows: a flood of new addresses takes the places of the addresses whose
// allowance is back first, then of those closest to it, and a flooded table still limits
// the addresses it keeps.
TEST(RateLimiter, ManyAddressesEvict) {
    // One set of eight: every address meets every other.
    RateLimiter limiter(1, 8);
    ASSERT_EQ(limiter.Capacity(), 8u);
    // Eight addresses use their one write: the first at the start, the others 50 s later.
    EXPECT_EQ(limiter.Take(address(0), kStart), 0s);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(limiter.Take(address(i), kStart + 50s), 0s);
    EXPECT_EQ(limiter.Remembered(kStart + 50s), 8u);
    // At 61 s the first one's allowance is back: a newcomer takes its place, the others stay limited.
    EXPECT_EQ(limiter.Take(address(100), kStart + 61s), 0s);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(limiter.Take(address(i), kStart + 61s), 49s) << i;
    // A full table of limited addresses: the newcomer pushes out the one closest to full
    // (address 1, due at 110 s, before the newcomer of 61 s, due at 121 s)...
    EXPECT_EQ(limiter.Take(address(200), kStart + 62s), 0s);
    EXPECT_EQ(limiter.Take(address(100), kStart + 62s), 59s);
    EXPECT_EQ(limiter.Take(address(2), kStart + 62s), 48s);
    // ...so address 1 is forgotten and may write again (that is the price of a bound).
    EXPECT_EQ(limiter.Take(address(1), kStart + 62s), 0s);

    // Ten thousand distinct addresses in one instant leave the table at its size.
    RateLimiter big(60, 1024);
    for (int i = 0; i < 10000; ++i) EXPECT_EQ(big.Take(address(i), kStart), 0s);
    EXPECT_LE(big.Remembered(kStart), big.Capacity());
    EXPECT_EQ(big.Capacity(), 1024u);
}

// One allowance for the whole process: threads deciding for one address at once let
// exactly the allowance through between them.
TEST(RateLimiter, ThreadsShareOneAllowance) {
    RateLimiter limiter(100);
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) allowed += limiter.Take("10.0.0.1", kStart) == 0s ? 1 : 0;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(allowed.load(), 100);
}

}  // namespace
}  // namespace wren::http
