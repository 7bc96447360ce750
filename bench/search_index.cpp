// The index alone, without HTTP: a search of a page of ten hits with snippets over a
// corpus of generated articles (the same word lists as bench_search_seed), and one put.
//   bench_search_index [--benchmark_filter=...]     (WREN_SEARCH_BENCH_DOCS, default 20000)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "search/index.hpp"

namespace {

using namespace wren::search;

const std::vector<std::string> kEnglish = {"warehouse", "robot",  "parcel",   "energy",  "report",   "festival",
                                           "harbour",   "solar",  "factory",  "battery", "sensor",   "scanner",
                                           "customer",  "design", "training", "service", "platform", "delivery"};
const std::vector<std::string> kChinese = {"发布", "官网", "仓储", "系统", "报告", "能源", "光伏", "园区", "客户",
                                           "服务", "平台", "数据", "管理", "物流", "智能", "工厂", "设计", "质量"};

// A third of the words are English and end in a space; Chinese words are joined without one, so
// two drawn in a row can form a phrase such as the one BM_Find searches for.
std::string text(std::mt19937& rng, size_t words) {
    std::string out;
    std::uniform_int_distribution<size_t> en(0, kEnglish.size() - 1), zh(0, kChinese.size() - 1), mix(0, 2);
    // A rarer word now and then, so that queries of a few hits exist too.
    std::uniform_int_distribution<int> rare(0, 5000);
    for (size_t i = 0; i < words; ++i) {
        out += mix(rng) == 0 ? kEnglish[en(rng)] + " " : kChinese[zh(rng)];
        // Fires at i = 0, 9, 18 and so on: once in a title of 8 words, 3 times in a summary of 20,
        // 14 times in a text of 120. That is 18 draws per article from 5001 terms, so 20000
        // articles hold each term about 72 times.
        if (i % 9 == 0) out += " term" + std::to_string(rare(rng)) + " ";
    }
    return out;
}

// Built on the first call and then shared by all the benchmarks in the process, so a filtered run
// still pays for the build once. A failed open aborts, as there would be nothing to measure.
Index& corpus() {
    static std::unique_ptr<Index> index = [] {
        const char* n = std::getenv("WREN_SEARCH_BENCH_DOCS");
        const int docs = n ? std::atoi(n) : 20000;
        const auto dir = std::filesystem::temp_directory_path() / ("wren-search-bench-" + std::to_string(docs));
        // Clears what an earlier run of the same size left, so the index holds only this run's
        // articles.
        std::filesystem::remove_all(dir);
        auto opened = Index::Open(dir.string());
        if (!opened) std::abort();
        std::mt19937 rng(7);
        for (int i = 0; i < docs; ++i) {
            char id[25];
            // Pads to 24 hex digits, which with the terminator fill the 25 bytes: i = 255 gives 22
            // zeros and "ff".
            std::snprintf(id, sizeof id, "%024x", i);
            (void)(*opened)->Put({.id = id,
                                  .title = text(rng, 8),
                                  .summary = text(rng, 20),
                                  .text = text(rng, 120),
                                  .item = std::string("{\"_id\":\"") + id + "\"}"});
        }
        (void)(*opened)->Commit();
        return std::move(*opened);
    }();
    return *index;
}

void BM_Find(benchmark::State& state, const char* q) {
    // Fetched before the timed loop, which keeps the building of the corpus out of the figures.
    Index& index = corpus();
    for (auto _ : state) {
        auto page = index.Find({.text = q, .limit = 10});
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK_CAPTURE(BM_Find, common_word, "warehouse");
BENCHMARK_CAPTURE(BM_Find, chinese_word, "仓储");
BENCHMARK_CAPTURE(BM_Find, two_words, "solar battery");
BENCHMARK_CAPTURE(BM_Find, chinese_phrase, "智能工厂");
BENCHMARK_CAPTURE(BM_Find, rare_word, "term4242");

void BM_Put(benchmark::State& state) {
    Index& index = corpus();
    std::mt19937 rng(9);
    // Every round puts the same id, which no corpus article has, since an int fills at most the
    // last 8 digits.
    for (auto _ : state) {
        (void)index.Put({.id = "ffffffffffffffffffffffff",
                         .title = text(rng, 8),
                         .summary = text(rng, 20),
                         .text = text(rng, 120),
                         .item = "{}"});
    }
}
BENCHMARK(BM_Put);

}  // namespace

BENCHMARK_MAIN();
