// Writing one page of the article list as JSON, straight from the stored BSON: 10 articles
// with the list projection (no "content"), titles and summaries of realistic length.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "db/bson_oid.hpp"
#include "db/bson_util.hpp"
#include "db/repo/result.hpp"
#include "store/mongo.hpp"
#include "util/json.hpp"
#include "util/timefmt.hpp"

namespace {

using namespace wren;

std::string repeat(std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

// The documents as the database returns them for the list: keys in stored order.
repo::PageResult articlePage() {
    repo::PageResult page;
    const std::string title = repeat("城市更新项目", 4) + " <2023>";                       // ~80 bytes
    const std::string summary = repeat("本项目位于城市中心区域，总投资约十二亿元。", 12);  // ~750 bytes
    for (int i = 0; i < 10; ++i) {
        mongo::BsonPtr doc(bson_new());
        db::AppendOid(doc.get(), "_id", db::ObjectId::Generate());
        db::AppendOid(doc.get(), "cid", db::ObjectId::Generate());
        db::AppendUtf8(doc.get(), "title", title);
        db::AppendUtf8(doc.get(), "type", "news");
        db::AppendUtf8(doc.get(), "cover", "https://static.example.com/asset/images/20230920/a1b2c3d4e5f6.jpg");
        db::AppendUtf8(doc.get(), "summary", summary);
        BSON_APPEND_DATE_TIME(doc.get(), "createTime", 1695174033123 + i * 1000);
        BSON_APPEND_DATE_TIME(doc.get(), "updateTime", 1695174033120 + i * 1000);
        page.List.Push(*doc);
    }
    page.Total = 125;
    page.Page = 1;
    page.Size = 10;
    return page;
}

// A fresh output buffer per page, as every response gets.
void BM_PageJson(benchmark::State& state) {
    const auto page = articlePage();
    size_t bytes = 0;
    for (auto _ : state) {
        json::Writer w;
        repo::WriteJson(w, page);
        bytes = w.Out().size();
        benchmark::DoNotOptimize(w.Out().data());
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PageJson);

// Where the time goes: the string escaping of the page's texts alone ...
void BM_PageStrings(benchmark::State& state) {
    const auto page = articlePage();
    std::vector<std::string> texts;
    page.List.ForEach([&](const bson_t& doc) {
        bson_iter_t it;
        for (const char* key : {"title", "type", "cover", "summary"}) {
            if (bson_iter_init_find(&it, &doc, key)) texts.emplace_back(db::IterUtf8(it));
        }
    });
    std::string out;
    for (auto _ : state) {
        out.clear();
        for (const auto& t : texts) json::AppendString(out, t);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_PageStrings);

// The escaping alone on about 4 KB of each kind of text: English prose (ASCII runs), CJK
// prose (three-byte runs), CJK with short ASCII words between, accented Latin with
// typographic quotes, and text where escapes come often (markup, quotes, a stray byte).
void BM_EscapeText(benchmark::State& state) {
    static const char* const kUnits[] = {
        "The project lies in the city centre, with a total investment of about 1.2 billion. ",
        "本项目位于城市中心区域，总投资约十二亿元。",
        "城市更新 2023年9月 project «案例» 第3期 ",
        "Müller straße — “quoted” façade déjà vu, naïve café. ",
        "<p class=\"lead\">A&amp;B \xe2\x80\x94 \xff\"quoted\"\n</p>",
    };
    const std::string unit = kUnits[state.range(0)];
    const std::string text = repeat(unit, static_cast<int>(4096 / unit.size()));
    std::string out;
    for (auto _ : state) {
        out.clear();
        json::AppendString(out, text);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EscapeText)->ArgName("kind")->DenseRange(0, 4);

// ... and the 20 local-time texts alone.
void BM_PageTimes(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            auto t = timefmt::Rfc3339LocalMillis(1695174033123 + i * 1000);
            benchmark::DoNotOptimize(t.data());
        }
    }
}
BENCHMARK(BM_PageTimes);

}  // namespace

int main(int argc, char** argv) {
    // A zone with an offset, as in production; set before any time is formatted.
    setenv("TZ", "CST-8", 1);
    tzset();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
