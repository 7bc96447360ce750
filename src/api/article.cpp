#include "api/article.hpp"

#include <atomic>
#include <stdexcept>

#include "api/resource.hpp"
#include "api/search_text.hpp"
#include "api/site_search.hpp"
#include "log/log.hpp"
#include "util/console.hpp"

namespace wren::api {
namespace {

// The search failed, whatever the database said.
constexpr std::string_view kBadSearch = "查询字符不正确";

std::atomic<uint64_t> gSearchFailures{0};

// A filter entry that must be a text; anything else is a fault of the request.
const std::string& textEntry(const repo::Value& v, std::string_view key) {
    // The result refers into the filter's own value, so it lasts only until that entry is erased
    // or overwritten.
    const std::string* text = v.Text();
    if (!text) throw std::runtime_error("the \"" + std::string(key) + "\" filter value is not a text");
    return *text;
}

// "cid" names a category: its text becomes the identifier (the zero one when it spells none).
void convertCid(repo::Map& filter) {
    // A filter without "cid" is left as it is. The text is parsed in full before the assignment
    // replaces the value it was read from.
    if (repo::Value* cid = filter.Find("cid")) *cid = db::ObjectId::Parse(textEntry(*cid, "cid"));
}

repo::PageSearchOptions articlePage(const PageQuery& q, repo::Map filter) {
    // Lower "sort" values come first, and equal ones run newest first: of articles with sort 2, 1
    // and 1, the later created of the two 1s leads and the 2 ends the page.
    return {.CollectName = std::string(model::Article::kCollection),
            .Page = q.page,
            .Size = q.size,
            .Query = std::move(filter),
            .Project = {ArticleProjects.begin(), ArticleProjects.end()},
            .Sort = {{"sort", 1}, {"createTime", -1}}};
}

}  // namespace

void Article(ApiRouter& root) {
    root.POSTJWT("/article/create", CreateArticle);
    root.POSTJWT("/article/delete/:id", DeleteArticle);
    root.GETContent("/article/list", ArticleList);
    root.GETContent("/article/detail/:id", ArticleDetail);
    root.POSTJWT("/article/update", UpdateArticle);
    root.GETContent("/article/search", ArticleSearch);
}

// The search index hears of every article written through this copy.
resource::Written searchTouched(const ApiSession& s) {
    return [svc = s.Svc](const std::string& id) { SearchTouched(*svc, id); };
}

Reply CreateArticle(http::Context& c, ApiSession& s) {
    return resource::Create<model::Article>(c, s, {}, searchTouched(s));
}

Reply DeleteArticle(http::Context& c, ApiSession& s) {
    return resource::Delete<model::Article>(c, s, searchTouched(s));
}

Reply UpdateArticle(http::Context& c, ApiSession& s) {
    return resource::Update<model::Article>(c, s, searchTouched(s));
}

Reply ArticleList(http::Context& c, ApiSession& s) {
    const PageQuery q = UtilQueryPageSize(c);
    repo::Map filter = resource::ToRepoMap(q.query);
    convertCid(filter);
    console::Println("article list query =>", repo::ToString(filter));
    return resource::List(c, s, articlePage(q, std::move(filter)));
}

Reply ArticleDetail(http::Context& c, ApiSession& s) {
    auto id = resource::PathId(c);
    if (!id) return id.error();
    // With type "category" the identifier names a category: its first article answers.
    const bool byCategory = c.Query("type").value_or("") == "category";
    // The same path identifier is matched against "cid" or "_id"; a "type" that is absent or has
    // another value means "_id".
    return resource::Detail<model::Article>(s, {{byCategory ? "cid" : "_id", *id}});
}

Reply ArticleSearch(http::Context& c, ApiSession& s) {
    const PageQuery q = UtilQueryPageSize(c);
    repo::Map filter = resource::ToRepoMap(q.query);
    console::Println("article search query =>", repo::ToString(filter));
    if (const repo::Value* key = filter.Find("key")) {
        const std::string& text = textEntry(*key, "key");
        if (CountCharacters(text) > kMaxSearchKeyCharacters) return Fail(std::string(kBadSearch));
        const std::string pattern(TrimUnicodeSpace(EscapeSearchKey(text)));
        filter.Erase("key");
        console::Println("article search key =>", pattern);
        if (!pattern.empty()) filter.Set("title", repo::RegexCondition(pattern));
    }
    // Narrowing by category works as in the list.
    convertCid(filter);
    resource::PageRead read = resource::ReadPage(c, s, articlePage(q, std::move(filter)));
    if (read.streamed) return Reply();  // answered, or cut short and logged
    auto& page = read.page;
    if (!page) {
        // The answer's words are fixed; the operator still needs the database's.
        gSearchFailures.fetch_add(1, std::memory_order_relaxed);
        log::Errorf("article search failed: {}", page.error().Text());
        return Fail(std::string(kBadSearch));
    }
    return Ok(*page);
}

uint64_t SearchFailures() { return gSearchFailures.load(std::memory_order_relaxed); }

}  // namespace wren::api
