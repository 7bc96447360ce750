#include "api/printr.hpp"

#include <array>
#include <malloc.h>
#include <map>
#include <vector>

#include "api/resource.hpp"
#include "api/search_text.hpp"
#include "api/service.hpp"
#include "api/site_search.hpp"
#include "db/model/record.hpp"
#include "util/console.hpp"

namespace wren::api {
namespace {

using model::Article;
using model::Banner;
using model::Category;

// Every record of the collection with only `project` (and "_id").
template <model::Record R>
Result<std::vector<R>> loadAll(ApiSession& s, std::vector<std::string> project) {
    std::vector<R> records;
    Status st = repo::RepoDocsSearch(
        s.CreateRepoCtx(), {.CollectName = std::string(R::kCollection), .Project = std::move(project)}, records);
    if (!st) return Fail(std::move(st.error()));
    return records;
}

// The JSON form of each record, as a list.
template <model::Record R>
RawJson jsonList(const std::vector<R>& records) {
    json::Writer w;
    w.BeginArray();
    for (const R& r : records) model::WriteJson(w, r);
    w.EndArray();
    return RawJson{w.Take()};
}

// Plain text: every non-overlapping occurrence, from left to right.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    size_t start = 0;
    for (size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
        out.append(text, start, at - start).append(to);
    }
    return out.append(text.substr(start));
}

// Freed bodies go back to the system every this many records (see SyncStaticAddr).
constexpr size_t kReleaseEvery = 1024;

struct Addresses {
    std::string_view origin, target;
};

template <class R>
struct TextField {
    std::string_view key;
    std::string R::*member;
};

constexpr std::array<TextField<Article>, 2> kArticleTexts{{{"cover", &Article::Cover}, {"content", &Article::Content}}};
constexpr std::array<TextField<Banner>, 1> kBannerTexts{{{"cover", &Banner::Cover}}};
constexpr std::array<TextField<Category>, 1> kCategoryTexts{{{"cover", &Category::Cover}}};

template <class R, size_t N>
std::vector<std::string> keysOf(const std::array<TextField<R>, N>& fields) {
    std::vector<std::string> keys;
    for (const auto& f : fields) keys.emplace_back(f.key);
    return keys;
}

// Writes one loaded record back with its texts rewritten, only while the stored texts
// still hold what was loaded: an edit made since the load is kept, and the next run
// rewrites that record. A text the rewrite leaves as it was is neither written nor
// compared (writing it back could change nothing). False when the stored record no
// longer matched.
template <model::Record R, size_t N>
bool writeBack(ApiSession& s, const R& loaded, const std::array<TextField<R>, N>& fields, const Addresses& a) {
    R rewritten{};
    repo::Map unchanged;
    for (const auto& f : fields) {
        const std::string& before = loaded.*f.member;
        if (before.find(a.origin) == std::string::npos) continue;
        std::string after = replaceAll(before, a.origin, a.target);
        if (after == before) continue;
        rewritten.*f.member = std::move(after);
        unchanged.Set(std::string(f.key), before);
    }
    if (unchanged.empty()) return true;
    auto done = resource::SetRecordFields(s, loaded.Id.Hex(), rewritten, unchanged);
    // A failed write is no answer of its own: the record keeps its old address until a later run.
    return !done || done->MatchedCount > 0;
}

// Each kind's records, or none when the load fails (the rewrite goes on with the next kind).
template <model::Record R, size_t N>
std::vector<R> loadTexts(ApiSession& s, const std::array<TextField<R>, N>& fields, std::string_view label) {
    auto loaded = loadAll<R>(s, keysOf(fields));
    std::vector<R> records = loaded ? std::move(*loaded) : std::vector<R>{};
    console::Println(label, records.size());
    return records;
}

// Room for the answer, so that it does not grow by copying: twice the texts (markup
// escapes "<" and ">" as six bytes) and the other keys of each item. Pages of the room
// that stay unwritten are never resident.
size_t answerRoom(const std::vector<Article>& articles) {
    size_t bytes = 64;
    for (const Article& r : articles) bytes += 2 * (r.Cover.size() + r.Content.size()) + 400;
    return bytes;
}

// Which address is missing; an empty one would put the other between every character.
std::string_view blankAddress(const conf::AppConf& conf) {
    if (TrimUnicodeSpace(conf.OriginStatic).empty()) return "originStatic";
    if (TrimUnicodeSpace(conf.TargetStatic).empty()) return "targetStatic";
    return {};
}

}  // namespace

Reply Printr(http::Context&, ApiSession&) {
    const std::map<std::string, std::string> values{{"a", "1234"}};
    auto at = [&](const std::string& key) {
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    };
    console::Eprintln(at("b").empty());
    console::Eprintln(at("a"));
    return {};
}

Reply SyncType(http::Context&, ApiSession& s) {
    auto articles = loadAll<Article>(s, {"cid"});
    if (!articles) return articles.error();
    console::Println("sync type articles =>", articles->size());
    for (const Article& a : *articles) {
        Category category{};
        auto found = repo::RepoSeachDoc(s.CreateRepoCtx(),
                                        {std::string(Category::kCollection), {{"_id", a.Cid}}, {"type"}}, category);
        // No category, a failed lookup, or an empty type: nothing to set.
        if (!found || !*found || category.Type.empty()) continue;
        Article typed{};
        typed.Type = std::move(category.Type);
        (void)resource::SetRecordFields(s, a.Id.Hex(), typed);
    }
    SearchRescan(*s.Svc);  // types are part of the search answers' items
    return Ok(jsonList(*articles));
}

Reply SyncStaticAddr(http::Context&, ApiSession& s) {
    const conf::AppConf& conf = *s.Svc->Conf;
    if (std::string_view missing = blankAddress(conf); !missing.empty()) {
        return Fail(std::string(missing) + " is not set: the static address rewrite changed nothing");
    }
    const Addresses a{conf.OriginStatic, conf.TargetStatic};
    size_t kept = 0, written = 0;

    std::vector<Article> articles = loadTexts(s, kArticleTexts, "sync static articles =>");
    // The answer is the articles as loaded; each goes into it once written and is then
    // released, its pages handed back now and then, so that the bodies are held about
    // once rather than twice.
    json::Writer answer;
    answer.Out().reserve(answerRoom(articles));
    answer.BeginArray();
    for (Article& r : articles) {
        kept += !writeBack(s, r, kArticleTexts, a);
        model::WriteJson(answer, r);
        r = Article{};
        if (++written % kReleaseEvery == 0) malloc_trim(0);
    }
    answer.EndArray();

    for (const Banner& r : loadTexts(s, kBannerTexts, "sync static banners =>"))
        kept += !writeBack(s, r, kBannerTexts, a);

    for (const Category& r : loadTexts(s, kCategoryTexts, "sync static categories =>")) {
        console::Println("category cover =>", r.Cover);
        kept += !writeBack(s, r, kCategoryTexts, a);
    }
    if (kept > 0) console::Println("sync static records edited meanwhile, left for the next run =>", kept);
    SearchRescan(*s.Svc);  // covers and bodies are part of the search answers
    return Ok(RawJson{answer.Take()});
}

}  // namespace wren::api
