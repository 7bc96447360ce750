// What masking the token costs the access line of every request: the query appended to the
// line's reused buffer as it is, and through the mask, for queries without and with a token.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "util/redact.hpp"

namespace {

constexpr std::string_view kPlain = "page=2&size=20&query=%7B%22cid%22%3A%22news%22%7D&type=category";
constexpr std::string_view kWithToken =
    "page=2&size=20&token=eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpZCI6ImVkaXRvciIsInN0YXRlIjoxfQ.c2lnbmF0dXJl"
    "&type=category";

// The line as the access logger keeps it: one buffer per thread, cleared for each request.
template <bool masked>
void appendQuery(benchmark::State& state, std::string_view query) {
    std::string line;
    line.reserve(512);
    for (auto _ : state) {
        line.assign("[WREN] 2024-01-01 00:00:00 | 200 | 1.000ms | 127.0.0.1 | GET     \"/article/list?");
        if constexpr (masked) {
            wren::redact::AppendQueryMasked(line, query);
        } else {
            line += query;
        }
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * query.size()));
}

void BM_QueryAsSent(benchmark::State& state) { appendQuery<false>(state, kPlain); }
void BM_QueryMaskedNoToken(benchmark::State& state) { appendQuery<true>(state, kPlain); }
void BM_QueryMaskedWithToken(benchmark::State& state) { appendQuery<true>(state, kWithToken); }
BENCHMARK(BM_QueryAsSent);
BENCHMARK(BM_QueryMaskedNoToken);
BENCHMARK(BM_QueryMaskedWithToken);

}  // namespace

BENCHMARK_MAIN();
