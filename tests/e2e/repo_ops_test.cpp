#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "db/bson_util.hpp"
#include "db/model/record.hpp"
#include "repo_fixture.hpp"
#include "util/timefmt.hpp"

namespace {

using namespace wren;
using namespace wren::repo;
using model::Article;
using model::Banner;
using model::Category;
using model::Time;

using RepoOps = wren::testing::RepoDatabase;

constexpr int64_t kBaseMillis = 1695174033000;  // 2023-09-20T01:40:33Z

// The "name" of every document of a page, in order.
std::vector<std::string> names(const PageResult& page) {
    std::vector<std::string> out;
    page.List.ForEach([&](const bson_t& doc) {
        bson_iter_t it;
        out.emplace_back(bson_iter_init_find(&it, &doc, "name") ? db::IterUtf8(it) : "-");
    });
    return out;
}

std::vector<std::string> range(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(fmt::format("c{:02}", i));
    return out;
}

void addCategory(const RepoSession& s, std::string name, std::optional<int64_t> sort, int64_t createdMillis) {
    Category c;
    c.Name = std::move(name);
    c.Sort = sort;
    c.CreateTime = Time::FromUnixMillis(createdMillis);
    ASSERT_TRUE(RepoAddDoc(s, Category::kCollection, c));
}

struct PageCase {
    const char* name;
    int64_t page, size;
    std::vector<std::string> want;
};

// Pages cut the sorted set by size and page; size 0 or below returns everything; the
// total always counts the whole filter and page and size echo the request.
TEST_F(RepoOps, Paging) {
    const auto s = Session();
    for (int i = 24; i >= 0; --i) addCategory(s, fmt::format("c{:02}", i), i, kBaseMillis + i);
    const PageCase cases[] = {
        {"page 1", 1, 10, range(0, 10)},
        {"page 2", 2, 10, range(10, 20)},
        {"page 3 holds the last 5", 3, 10, range(20, 25)},
        {"page 4 is empty", 4, 10, {}},
        {"size 0 returns all", 7, 0, range(0, 25)},
        {"negative size returns all", 1, -5, range(0, 25)},
        {"a page far beyond the end is empty", std::numeric_limits<int64_t>::max(), 10, {}},
    };
    for (const auto& c : cases) {
        PageSearchOptions o{
            .CollectName = "category", .Page = c.page, .Size = c.size, .Sort = {{"sort", 1}, {"createTime", 1}}};
        auto page = RepoPageSearch(s, o);
        ASSERT_TRUE(page) << c.name << ": " << page.error().Text();
        EXPECT_EQ(names(*page), c.want) << c.name;
        EXPECT_EQ(page->Total, 25) << c.name;
        EXPECT_EQ(page->Page, c.page) << c.name;
        EXPECT_EQ(page->Size, c.size) << c.name;
    }
}

// A page of 0 or below with a positive size gives a negative skip, which is refused.
TEST_F(RepoOps, NonPositivePageRefused) {
    const auto s = Session();
    addCategory(s, "a", 1, kBaseMillis);
    for (int64_t page : {int64_t{0}, int64_t{-3}, std::numeric_limits<int64_t>::min()}) {
        auto result = RepoPageSearch(s, PageSearchOptions{.CollectName = "category", .Page = page, .Size = 10});
        EXPECT_FALSE(result) << page;
    }
}

// An empty page is written as [] with total 0 and the requested page and size.
TEST_F(RepoOps, EmptyPageJson) {
    auto page = RepoPageSearch(Session(), PageSearchOptions{.CollectName = "category", .Page = 1, .Size = 10});
    ASSERT_TRUE(page) << page.error().Text();
    json::Writer w;
    WriteJson(w, *page);
    EXPECT_EQ(w.Take(), R"({"list":[],"total":0,"page":1,"size":10})");
}

// Documents without "sort" come first in ascending order; ties go by "createTime".
TEST_F(RepoOps, SortOrder) {
    const auto s = Session();
    addCategory(s, "A", 1, kBaseMillis + 3);
    addCategory(s, "B", std::nullopt, kBaseMillis + 2);
    addCategory(s, "C", std::nullopt, kBaseMillis + 1);
    addCategory(s, "D", 0, kBaseMillis + 5);
    addCategory(s, "E", 1, kBaseMillis + 1);
    const std::pair<SortSpec, std::vector<std::string>> cases[] = {
        {{{"sort", 1}, {"createTime", 1}}, {"C", "B", "D", "E", "A"}},
        {{{"sort", 1}, {"createTime", -1}}, {"B", "C", "D", "A", "E"}},
        {{{"createTime", -1}}, {"D", "A", "B", "C", "E"}},
    };
    for (const auto& [sort, want] : cases) {
        // "C" and "E" share a createTime; the last case accepts them in either order.
        auto page = RepoPageSearch(s, PageSearchOptions{.CollectName = "category", .Page = 1, .Size = 0, .Sort = sort});
        ASSERT_TRUE(page) << page.error().Text();
        auto got = names(*page);
        if (sort.size() == 1 && got.size() == 5 && got[3] == "E") std::swap(got[3], got[4]);
        EXPECT_EQ(got, want);
    }
}

// Page search drops empty texts and nulls; list search drops empty texts and keeps nulls
// (null matches a missing field); the single search keeps both. Numbers from the
// query match stored integers.
TEST_F(RepoOps, FilterRules) {
    const auto s = Session();
    Banner one, two, three;
    one.Name = "one", one.IsHome = true, one.Sort = 1;
    two.Name = "two", two.IsHome = false;
    three.Name = "three";
    for (const Banner* b : {&one, &two, &three}) ASSERT_TRUE(RepoAddDoc(s, Banner::kCollection, *b));

    auto page = [&](Map q) {
        auto r = RepoPageSearch(
            s, PageSearchOptions{.CollectName = "banner", .Size = 0, .Query = std::move(q), .Sort = {{"name", 1}}});
        EXPECT_TRUE(r) << r.error().Text();
        return r ? names(*r) : std::vector<std::string>{"failed"};
    };
    EXPECT_EQ(page({{"name", ""}, {"isHome", nullptr}}), (std::vector<std::string>{"one", "three", "two"}));
    EXPECT_EQ(page({{"isHome", true}}), (std::vector<std::string>{"one"}));
    EXPECT_EQ(page({{"sort", 1.0}}), (std::vector<std::string>{"one"}));

    std::vector<Banner> listed;
    ASSERT_TRUE(RepoDocsSearch(
        s, PageSearchOptions{.CollectName = "banner", .Query = {{"name", ""}, {"isHome", nullptr}}}, listed));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Name, "three");

    Banner target;
    auto found = RepoSeachDoc(s, DocSearchOptions{.CollectName = "banner", .Query = {{"name", ""}}}, target);
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
    found = RepoSeachDoc(s, DocSearchOptions{.CollectName = "banner", .Query = {{"name", "two"}}}, target);
    ASSERT_TRUE(found);
    EXPECT_TRUE(*found);
    EXPECT_EQ(target.IsHome, false);
    EXPECT_FALSE(target.Sort);
}

// An insert without identifier gets a new one, stored first, with the record's keys in
// table order; a supplied identifier is kept, and inserting it twice is refused.
TEST_F(RepoOps, AddDoc) {
    const auto s = Session();
    Category c;
    c.Pid = "top";
    c.Name = "News";
    c.Sort = 0;
    c.IsHome = false;
    c.CreateTime = Time{1695174033, 123456789};
    auto id = RepoAddDoc(s, Category::kCollection, c);
    ASSERT_TRUE(id) << id.error().Text();
    ASSERT_TRUE(db::ObjectId::FromHex(*id));
    EXPECT_EQ(*id, db::ObjectId::FromHex(*id)->Hex());
    EXPECT_EQ(
        StoredDocs("category"),
        (std::vector<std::string>{fmt::format(
            R"({{ "_id" : {{ "$oid" : "{}" }}, "pid" : "top", "name" : "News", "sort" : {{ "$numberInt" : "0" }}, )"
            R"("isHome" : false, "createTime" : {{ "$date" : {{ "$numberLong" : "1695174033123" }} }} }})",
            *id)}));

    Article a;
    a.Id = *db::ObjectId::FromHex("650a4e2f8b3c1d0e9f7a6b5c");
    a.Title = "t";
    auto kept = RepoAddDoc(s, Article::kCollection, a);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, "650a4e2f8b3c1d0e9f7a6b5c");
    auto again = RepoAddDoc(s, Article::kCollection, a);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, 11000) << again.error().Text();
}

// Deleting removes one document; identifiers that match nothing, malformed ones
// included, succeed with a count of 0.
TEST_F(RepoOps, DeleteDoc) {
    const auto s = Session();
    Category c;
    c.Name = "x";
    auto id = RepoAddDoc(s, Category::kCollection, c);
    ASSERT_TRUE(id);
    const std::pair<std::string, int64_t> cases[] = {
        {"zzz", 0},
        {"650a4e2f8b3c1d0e9f7a6b5c", 0},
        {*id, 1},
        {*id, 0},
    };
    for (const auto& [target, want] : cases) {
        auto r = RepoDeleteDoc(s, "category", target);
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(r->DeletedCount, want) << target;
    }
    EXPECT_TRUE(StoredDocs("category").empty());
}

// An update sets only the record's non-empty fields ("_id" with its own value); a text
// can never be emptied; an identifier that matches nothing creates nothing.
TEST_F(RepoOps, UpdateSetDoc) {
    const auto s = Session();
    Category c;
    c.Name = "n";
    c.SubName = "s";
    c.Sort = 5;
    auto id = RepoAddDoc(s, Category::kCollection, c);
    ASSERT_TRUE(id);

    Category change;
    change.Id = *db::ObjectId::FromHex(*id);
    change.Sort = 0;
    auto r = RepoUpdateSetDoc(s, "category", *id, change);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->MatchedCount, 1);
    EXPECT_EQ(r->ModifiedCount, 1);
    EXPECT_EQ(r->UpsertedCount, 0);

    Category stored;
    auto found = RepoSeachDoc(s, DocSearchOptions{.CollectName = "category", .Query = {{"_id", *id}}}, stored);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(stored.Name, "n");
    EXPECT_EQ(stored.SubName, "s");
    EXPECT_EQ(stored.Sort, 0);

    for (const char* other : {"650a4e2f8b3c1d0e9f7a6b5c", "zzz"}) {
        Category named;
        named.Name = "ghost";
        auto miss = RepoUpdateSetDoc(s, "category", other, named);
        ASSERT_TRUE(miss) << miss.error().Text();
        EXPECT_EQ(miss->MatchedCount, 0) << other;
        EXPECT_EQ(miss->ModifiedCount, 0) << other;
    }
    EXPECT_EQ(StoredDocs("category").size(), 1u);

    json::Writer w;
    WriteJson(w, *r);
    EXPECT_EQ(w.Take(), R"({"MatchedCount":1,"ModifiedCount":1,"UpsertedCount":0,"UpsertedID":null})");
}

// The single search finds by an "_id" text in either case, fills only projected
// fields, and reports a malformed identifier as not found, without an error.
TEST_F(RepoOps, SeachDoc) {
    const auto s = Session();
    Article a;
    a.Title = "title";
    a.Content = "body";
    a.Sort = 2;
    auto id = RepoAddDoc(s, Article::kCollection, a);
    ASSERT_TRUE(id);
    std::string upper = *id;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char ch) { return static_cast<char>(std::toupper(ch)); });

    Article whole;
    auto found = RepoSeachDoc(s, DocSearchOptions{.CollectName = "article", .Query = {{"_id", upper}}}, whole);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(whole.Content, "body");
    EXPECT_EQ(whole.Sort, 2);

    Article part;
    found = RepoSeachDoc(
        s,
        DocSearchOptions{.CollectName = "article", .Query = {{"_id", db::ObjectId::Parse(*id)}}, .Project = {"title"}},
        part);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(part.Id.Hex(), *id);
    EXPECT_EQ(part.Title, "title");
    EXPECT_EQ(part.Content, "");
    EXPECT_FALSE(part.Sort);

    Article none;
    found = RepoSeachDoc(s, DocSearchOptions{.CollectName = "article", .Query = {{"_id", "zzz"}}}, none);
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_FALSE(*found);
}

// List items hold exactly the stored, projected keys in byte order, with local times.
TEST_F(RepoOps, ProjectedPageJson) {
    const auto s = Session();
    Article a;
    a.Id = *db::ObjectId::FromHex("650a4e2f8b3c1d0e9f7a6b5c");
    a.Cid = *db::ObjectId::FromHex("650a4e2f8b3c1d0e9f7a6b5d");
    a.Title = "<t>";
    a.Content = "never listed";
    a.Sort = 1;
    a.CreateTime = Time::FromUnixMillis(kBaseMillis + 120);
    ASSERT_TRUE(RepoAddDoc(s, Article::kCollection, a));
    auto page = RepoPageSearch(s, PageSearchOptions{.CollectName = "article",
                                                    .Page = 1,
                                                    .Size = 10,
                                                    .Project = {"_id", "cid", "title", "type", "cover", "summary",
                                                                "createTime", "updateTime"}});
    ASSERT_TRUE(page) << page.error().Text();
    json::Writer w;
    WriteJson(w, *page);
    EXPECT_EQ(w.Take(), fmt::format(R"({{"list":[{{"_id":"650a4e2f8b3c1d0e9f7a6b5c","cid":"650a4e2f8b3c1d0e9f7a6b5d",)"
                                    R"("createTime":"{}","title":"\u003ct\u003e"}}],"total":1,"page":1,"size":10}})",
                                    timefmt::Rfc3339LocalMillis(kBaseMillis + 120)));
}

// A $regex condition reaches the database as a pattern: escaped dots match only dots,
// letter case counts, and an invalid pattern fails the search.
TEST_F(RepoOps, RegexCondition) {
    const auto s = Session();
    for (const char* title : {"a.b", "axb", "xa.by", "A.B", "(x"}) {
        Article a;
        a.Title = title;
        ASSERT_TRUE(RepoAddDoc(s, Article::kCollection, a));
    }
    auto page = RepoPageSearch(s, PageSearchOptions{.CollectName = "article",
                                                    .Size = 0,
                                                    .Query = {{"title", RegexCondition("a\\.b")}},
                                                    .Sort = {{"title", 1}}});
    ASSERT_TRUE(page) << page.error().Text();
    std::vector<std::string> titles;
    page->List.ForEach([&](const bson_t& doc) {
        bson_iter_t it;
        if (bson_iter_init_find(&it, &doc, "title")) titles.emplace_back(db::IterUtf8(it));
    });
    EXPECT_EQ(titles, (std::vector<std::string>{"a.b", "xa.by"}));
    EXPECT_EQ(page->Total, 2);

    // FerretDB (RE2) reports an invalid pattern only once a document reaches the regex
    // test; the stored titles make sure one does.
    auto bad = RepoPageSearch(
        s,
        PageSearchOptions{.CollectName = "article", .Page = 1, .Size = 10, .Query = {{"title", RegexCondition("(x")}}});
    EXPECT_FALSE(bad);
}

// The list search decodes into records, projected fields only; a stored value of the
// wrong type fails it.
TEST_F(RepoOps, DocsSearchDecodes) {
    const auto s = Session();
    Article a;
    a.Cid = *db::ObjectId::FromHex("650a4e2f8b3c1d0e9f7a6b5d");
    a.Title = "t";
    a.Type = "news";
    auto id = RepoAddDoc(s, Article::kCollection, a);
    ASSERT_TRUE(id);
    std::vector<Article> loaded;
    ASSERT_TRUE(RepoDocsSearch(s, PageSearchOptions{.CollectName = "article", .Project = {"cid"}}, loaded));
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].Id.Hex(), *id);
    EXPECT_EQ(loaded[0].Cid, a.Cid);
    EXPECT_EQ(loaded[0].Title, "");

    mongo::BsonPtr odd(BCON_NEW("title", BCON_INT32(5)));
    ASSERT_TRUE(RepoAddDoc(s, "article", *odd));
    std::vector<Article> all;
    auto st = RepoDocsSearch(s, PageSearchOptions{.CollectName = "article", .Sort = {{"title", 1}}}, all);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), R"(cannot decode a 32-bit integer into the text field "title")");
}

}  // namespace
