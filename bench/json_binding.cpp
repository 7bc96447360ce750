// Memory and time of binding JSON request bodies into records. The peak counter is the most
// heap the binding held at once, as a multiple of the body's size (the body itself not
// counted); add 1 for the process's whole cost of a buffered body. peak_bytes is the same
// peak in bytes, for the small bodies.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "db/model/body.hpp"
#include "db/model/record.hpp"

// The global operator new and delete below are a pair over malloc and free, which g++ cannot
// see once they are inlined into each other.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};

void* counted(void* p) {
    if (!p) return p;
    const int64_t now = gLive.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                        static_cast<int64_t>(malloc_usable_size(p));
    for (int64_t peak = gPeak.load(); now > peak && !gPeak.compare_exchange_weak(peak, now);) {
    }
    return p;
}

void uncounted(void* p) {
    if (!p) return;
    gLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
    std::free(p);
}

constexpr size_t kBody = 16 << 20;

// {"title":"t", <member>: <filler up to the size>}
std::string body(std::string_view member, std::string_view open, std::string_view item, std::string_view close) {
    std::string b = R"({"title":"t",")";
    b += member;
    b += "\":";
    b += open;
    while (b.size() + item.size() + close.size() + 1 < kBody) b += item;
    if (b.back() == ',') b.pop_back();
    b += close;
    b += '}';
    return b;
}

template <class R>
void bind(benchmark::State& state, const std::string& text, bool wantOk) {
    double peakX = 0;
    for (auto _ : state) {
        R r;
        gPeak = gLive.load();
        const int64_t before = gLive.load();
        const auto st = wren::model::BindJson(text, r);
        peakX = std::max(peakX, static_cast<double>(gPeak.load() - before) / static_cast<double>(text.size()));
        if (static_cast<bool>(st) != wantOk) state.SkipWithError("unexpected binding outcome");
        benchmark::DoNotOptimize(r);
    }
    state.counters["peak_x"] = peakX;
    state.counters["peak_bytes"] = peakX * static_cast<double>(text.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The member reading under the binding, through the binding's string reader and through the
// library's lexer alone (the way bodies were read before it), side by side: each text
// member's value is moved into a string, as the binding does.
template <bool kLexed>
void read(benchmark::State& state, const std::string& text, bool wantOk) {
    double peakX = 0;
    for (auto _ : state) {
        std::string kept;
        const wren::model::MemberTaker take = [&kept](std::string_view) -> wren::model::MemberValue {
            return [&kept](nlohmann::json& v) -> wren::Status {
                if (v.is_string()) kept = std::move(v.get_ref<std::string&>());
                return {};
            };
        };
        gPeak = gLive.load();
        const int64_t before = gLive.load();
        const auto st = kLexed ? wren::model::ReadBodyMembersLexed(text, take)
                               : wren::model::ReadBodyMembers(text, take);
        peakX = std::max(peakX, static_cast<double>(gPeak.load() - before) / static_cast<double>(text.size()));
        if (static_cast<bool>(st) != wantOk) state.SkipWithError("unexpected reading outcome");
        benchmark::DoNotOptimize(kept);
    }
    state.counters["peak_x"] = peakX;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_BindLongText(benchmark::State& state) {
    static const std::string b = body("content", "\"", "abcdefghij", "\"");
    bind<wren::model::Article>(state, b, true);
}
// The shape the memory target is set for: one long text member of 12 MiB.
const std::string& longText12MiB() {
    static const std::string b = [] {
        std::string s = R"({"content":")";
        while (s.size() < (12 << 20) - 2) s += "abcdefghij";
        s.resize((12 << 20) - 2);
        return s + "\"}";
    }();
    return b;
}
void BM_BindLongText12MiB(benchmark::State& state) { bind<wren::model::Article>(state, longText12MiB(), true); }
void BM_ReadLongText12MiB(benchmark::State& state) { read<false>(state, longText12MiB(), true); }
void BM_ReadLongText12MiBLexed(benchmark::State& state) { read<true>(state, longText12MiB(), true); }

// The same with a fault after the text: the report is the library's own, from a second
// reading of the body as written, so this shape costs what it cost before.
const std::string& longText12MiBMalformed() {
    static const std::string b = [] {
        std::string s = R"({"content":")";
        while (s.size() < (12 << 20) - 4) s += "abcdefghij";
        s.resize((12 << 20) - 4);
        return s + "\",x}";
    }();
    return b;
}
void BM_BindLongText12MiBMalformed(benchmark::State& state) {
    bind<wren::model::Article>(state, longText12MiBMalformed(), false);
}
void BM_ReadLongText12MiBMalformed(benchmark::State& state) { read<false>(state, longText12MiBMalformed(), false); }
void BM_ReadLongText12MiBMalformedLexed(benchmark::State& state) { read<true>(state, longText12MiBMalformed(), false); }

// A typical article as an editor's console sends it: a few KiB of HTML in Chinese and
// English with escaped quotes and line breaks, and the short members around it.
const std::string& typicalArticle() {
    static const std::string b = [] {
        std::string content;
        for (int i = 0; i < 12; ++i) {
            content +=
                R"(<p class=\"lead\">今天，公司发布了二〇二六年度可持续发展报告。报告显示，全年用电量下降百分之十二，)"
                R"(新建的三座光伏电站已经并网发电。</p>\n<p>Our spring open day brought more than 300 visitors )"
                R"(to the workshop; see <a href=\"/asset/images/2026/open-day.jpg\">the photos</a>.</p>\n)";
        }
        return R"({"_id":"650a4e2f8b3c1d0e9f7a6b5c","cid":"650a4e2f8b3c1d0e9f7a6b5d",)"
               R"("title":"公司发布二〇二六年度可持续发展报告 Sustainability report","type":"news",)"
               R"("cover":"/asset/images/2026/report-cover.jpg",)"
               R"("summary":"报告介绍了过去一年在节能减排和社区服务方面的进展。","content":")" +
               content + R"(","sort":1,"createTime":"2026-03-01T09:30:00+08:00"})";
    }();
    return b;
}
void BM_BindTypicalArticle(benchmark::State& state) { bind<wren::model::Article>(state, typicalArticle(), true); }
void BM_ReadTypicalArticle(benchmark::State& state) { read<false>(state, typicalArticle(), true); }
void BM_ReadTypicalArticleLexed(benchmark::State& state) { read<true>(state, typicalArticle(), true); }

void BM_BindUnknownNumberArray(benchmark::State& state) {
    static const std::string b = body("extra", "[", "1,", "]");
    bind<wren::model::Article>(state, b, true);
}
void BM_BindUnknownObjectArray(benchmark::State& state) {
    static const std::string b = body("extra", "[", R"({"a":[1,{"b":"c"}]},)", "]");
    bind<wren::model::Article>(state, b, true);
}
void BM_BindWrongKindArray(benchmark::State& state) {
    static const std::string b = body("content", "[", R"("x",)", "]");
    bind<wren::model::Article>(state, b, false);
}
void BM_BindManyMembers(benchmark::State& state) {
    static const std::string b = [] {
        std::string s = "{";
        for (int i = 0; s.size() < kBody - 64; ++i) s += "\"title\":\"t" + std::to_string(i) + "\",";
        s += R"("sort":1})";
        return s;
    }();
    bind<wren::model::Article>(state, b, true);
}

BENCHMARK(BM_BindLongText)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindLongText12MiB)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindLongText12MiBMalformed)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindTypicalArticle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadLongText12MiB)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLongText12MiBLexed)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLongText12MiBMalformed)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLongText12MiBMalformedLexed)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTypicalArticle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadTypicalArticleLexed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BindUnknownNumberArray)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindUnknownObjectArray)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindWrongKindArray)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindManyMembers)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(size_t n) {
    if (void* p = counted(std::malloc(n ? n : 1))) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted(std::malloc(n ? n : 1)); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted(std::malloc(n ? n : 1)); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

BENCHMARK_MAIN();
