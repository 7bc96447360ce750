// What the metrics cost each request: the in-flight gauge up and down, two clock reads,
// the series found by route pattern, method and status, a counter and a histogram
// observation. Run alone and from many threads at once (the workers share the series).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <string>

#include "http/metrics.hpp"

namespace {

using wren::http::Metrics;

// Patterns live in the route table for the whole run; here they are static.
const std::array<std::string, 4> kRoutes = {"/article/detail/:id", "/article/list", "/category/list",
                                            "/category/create"};

Metrics& shared() {
    static Metrics m;
    return m;
}

// One request's recording, as the middleware does it around the rest of the chain.
void recordOne(Metrics& m, const std::string& route, int status) {
    const auto start = std::chrono::steady_clock::now();
    m.RequestStarted();
    m.Record(route, "GET", status, std::chrono::steady_clock::now() - start);
    m.RequestEnded();
}

// Every thread on the same series: the worst case for the per-series lock.
void BM_RecordSameRoute(benchmark::State& state) {
    Metrics& m = shared();
    for (auto _ : state) recordOne(m, kRoutes[0], 200);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordSameRoute)->ThreadRange(1, 16)->UseRealTime();

// Threads spread over a few routes and statuses, as real traffic is.
void BM_RecordMixedRoutes(benchmark::State& state) {
    Metrics& m = shared();
    size_t i = static_cast<size_t>(state.thread_index());
    for (auto _ : state) {
        recordOne(m, kRoutes[i % kRoutes.size()], (i % 7) == 0 ? 404 : 200);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordMixedRoutes)->ThreadRange(1, 16)->UseRealTime();

// The scrape, for scale: one per prober interval, never per request.
void BM_Scrape(benchmark::State& state) {
    Metrics& m = shared();
    for (const auto& r : kRoutes) recordOne(m, r, 200);
    for (auto _ : state) benchmark::DoNotOptimize(m.Scrape());
}
BENCHMARK(BM_Scrape);

}  // namespace

BENCHMARK_MAIN();
