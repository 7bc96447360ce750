// The open write limit's decision on every write without a token: the address read,
// hashed, looked up under its shard's lock and the bucket updated.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/rate_limiter.hpp"

namespace {

using wren::http::RateLimiter;
using namespace std::chrono_literals;

std::vector<std::string> addresses(size_t n, bool v6) {
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(v6 ? "2001:db8:" + std::to_string(i % 65536) + "::" + std::to_string(i / 65536 + 1)
                         : "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                               std::to_string(i & 255));
    }
    return out;
}

// One client writing within its allowance (the clock moves a second a write).
void BM_AllowedOneAddress(benchmark::State& state) {
    RateLimiter limiter(60);
    auto now = RateLimiter::Clock::now();
    for (auto _ : state) {
        now += 1s;
        benchmark::DoNotOptimize(limiter.Take("203.0.113.7", now));
    }
}
BENCHMARK(BM_AllowedOneAddress);

// One client past its allowance: every write refused.
void BM_RefusedOneAddress(benchmark::State& state) {
    RateLimiter limiter(60);
    const auto now = RateLimiter::Clock::now();
    for (int i = 0; i < 60; ++i) limiter.Take("203.0.113.7", now);
    for (auto _ : state) benchmark::DoNotOptimize(limiter.Take("203.0.113.7", now));
}
BENCHMARK(BM_RefusedOneAddress);

// Many clients, more than the table holds (arg 0: count; arg 1: IPv6), so lookups miss
// the cache and new addresses push old ones out.
void BM_ManyAddresses(benchmark::State& state) {
    RateLimiter limiter(60);
    const auto list = addresses(static_cast<size_t>(state.range(0)), state.range(1) != 0);
    auto now = RateLimiter::Clock::now();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(limiter.Take(list[i], now));
        if (++i == list.size()) {
            i = 0;
            now += 1s;
        }
    }
}
BENCHMARK(BM_ManyAddresses)->Args({1000, 0})->Args({1 << 20, 0})->Args({1 << 20, 1});

// Every I/O thread deciding at once on one process-wide table (distinct clients per thread).
void BM_Contended(benchmark::State& state) {
    static std::unique_ptr<RateLimiter> limiter;
    if (state.thread_index() == 0) limiter = std::make_unique<RateLimiter>(60);
    const auto list = addresses(4096, false);
    auto now = RateLimiter::Clock::now();
    size_t i = static_cast<size_t>(state.thread_index()) * 256;
    for (auto _ : state) {
        benchmark::DoNotOptimize(limiter->Take(list[i], now));
        if (++i == list.size()) {
            i = 0;
            now += 1s;
        }
    }
    if (state.thread_index() == 0) limiter.reset();
}
BENCHMARK(BM_Contended)->ThreadRange(1, 16)->UseRealTime();

// Every I/O thread deciding for one client at once: the flood from one address, where all
// decisions meet at one entry.
void BM_OneAddressAllThreads(benchmark::State& state) {
    static std::unique_ptr<RateLimiter> limiter;
    if (state.thread_index() == 0) limiter = std::make_unique<RateLimiter>(60);
    const auto now = RateLimiter::Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(limiter->Take("203.0.113.7", now));
    if (state.thread_index() == 0) limiter.reset();
}
BENCHMARK(BM_OneAddressAllThreads)->ThreadRange(1, 16)->UseRealTime();

// The same work on a table per thread: what sharing one table costs beside it.
void BM_TablePerThread(benchmark::State& state) {
    RateLimiter limiter(60);
    const auto list = addresses(4096, false);
    auto now = RateLimiter::Clock::now();
    size_t i = static_cast<size_t>(state.thread_index()) * 256;
    for (auto _ : state) {
        benchmark::DoNotOptimize(limiter.Take(list[i], now));
        if (++i == list.size()) {
            i = 0;
            now += 1s;
        }
    }
}
BENCHMARK(BM_TablePerThread)->ThreadRange(1, 16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
