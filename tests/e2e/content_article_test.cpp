// Article endpoints through the real service and database: the category filter, the
// detail by category and the title search.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/answers.hpp"
#include "support/mongo_fixture.hpp"
#include "support/wren_service.hpp"

using namespace wren::e2e;
using nlohmann::json;

namespace {

constexpr const char* kCat = "65a000000000000000000001";
constexpr const char* kOtherCat = "65a000000000000000000002";
constexpr const char* kEmptyCat = "65a000000000000000000003";

std::vector<std::string> titles(const json& answer) {
    std::vector<std::string> out;
    for (const auto& item : answer["result"]["list"]) out.push_back(item["title"]);
    return out;
}

// Articles of two categories with distinct creation times, so no order has ties.
void seed(MongoFixture& db) {
    auto doc = [](const char* cid, const std::string& title, int sort, int minute) {
        return fmt::format(R"({{"cid":{{"$oid":"{}"}},"title":"{}","content":"body of {}","sort":{},)"
                           R"("createTime":{{"$date":{}}},"updateTime":{{"$date":{}}}}})",
                           cid, title, title, sort, 1700000000000LL + minute * 60000LL,
                           1700000000000LL + minute * 60000LL);
    };
    db.Insert("article", {doc(kCat, "a.b first", 1, 1), doc(kCat, "axb second", 1, 2), doc(kCat, "x marks", 0, 3),
                          doc(kOtherCat, "other (x) one", 0, 4), doc(kOtherCat, "城市 update", 2, 5)});
}

}  // namespace

// The list narrows by category, orders by "sort" then newest first, and leaves out the body.
TEST(ArticleEndpoints, ListByCategory) {
    WREN_START_SERVICE(svc, "art_list");
    MongoFixture db(svc.MongoUrl(), svc.Database());
    seed(db);

    const json j = Envelope(svc.Http().Get("/article/list?" + QueryParam({{"cid", kCat}})));
    EXPECT_EQ(titles(j), (std::vector<std::string>{"x marks", "axb second", "a.b first"}));
    EXPECT_EQ(j["result"]["total"], 3);
    for (const auto& item : j["result"]["list"]) {
        EXPECT_FALSE(item.contains("content")) << item.dump();
        EXPECT_FALSE(item.contains("sort")) << item.dump();
        EXPECT_EQ(item["cid"], kCat);
    }
    // An empty "cid" is the zero identifier: nothing, not everything.
    const json none = Envelope(svc.Http().Get("/article/list?" + QueryParam({{"cid", ""}})));
    EXPECT_TRUE(none["result"]["list"].empty());
    EXPECT_EQ(none["result"]["total"], 0);
    // A "cid" that is not a text is a fault of the request.
    const json fault = Envelope(svc.Http().Get("/article/list?" + QueryParam({{"cid", 5}})));
    EXPECT_EQ(fault["errorNo"], 500);
    EXPECT_EQ(fault["errorDesc"], "系统异常");
    // Without a filter: every article.
    EXPECT_EQ(Envelope(svc.Http().Get("/article/list"))["result"]["total"], 5);
}

// The detail by category answers an article of it with its body; a category without
// articles misses.
TEST(ArticleEndpoints, DetailByCategory) {
    WREN_START_SERVICE(svc, "art_detail");
    MongoFixture db(svc.MongoUrl(), svc.Database());
    seed(db);

    const json j = Envelope(svc.Http().Get(std::string("/article/detail/") + kOtherCat + "?type=category"));
    ASSERT_EQ(j["errorNo"], 200) << j.dump();
    EXPECT_EQ(j["result"]["cid"], kOtherCat);
    EXPECT_TRUE(j["result"]["content"].get<std::string>().starts_with("body of")) << j.dump();
    EXPECT_EQ(Envelope(svc.Http().Get(std::string("/article/detail/") + kEmptyCat + "?type=category"))["errorDesc"],
              "未找到该数据");
    // Without the type the identifier names an article.
    EXPECT_EQ(Envelope(svc.Http().Get(std::string("/article/detail/") + kOtherCat))["errorDesc"], "未找到该数据");
}

// The key matches titles literally, trimmed of white space; a failed search says so.
TEST(ArticleEndpoints, Search) {
    WREN_START_SERVICE(svc, "art_search");
    MongoFixture db(svc.MongoUrl(), svc.Database());
    seed(db);
    struct Case {
        const char* name;
        json filter;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"dot is literal", {{"key", "a.b"}}, {"a.b first"}},
        {"spaces around", {{"key", "  x\u3000"}}, {"other (x) one", "x marks", "axb second"}},
        {"space only: no title condition",
         {{"key", " \u3000 "}},
         {"other (x) one", "x marks", "axb second", "a.b first", "城市 update"}},
        {"parenthesis is literal", {{"key", "(x"}}, {"other (x) one"}},
        {"alternation is literal", {{"key", "a|x"}}, {}},
        {"chinese", {{"key", "城市"}}, {"城市 update"}},
        {"with category", {{"key", "x"}, {"cid", kCat}}, {"x marks", "axb second"}},
    };
    for (const auto& c : cases) {
        const json j = Envelope(svc.Http().Get("/article/search?" + QueryParam(c.filter)));
        EXPECT_EQ(j["errorNo"], 200) << c.name << j.dump();
        EXPECT_EQ(titles(j), c.want) << c.name;
        for (const auto& item : j["result"]["list"]) EXPECT_FALSE(item.contains("content")) << c.name;
    }
    // Any failure of the search is answered with one message (here the database refuses page 0).
    const json failed = Envelope(svc.Http().Get("/article/search?page=0&" + QueryParam({{"key", "x"}})));
    EXPECT_EQ(failed["errorNo"], 500);
    EXPECT_EQ(failed["errorDesc"], "查询字符不正确");
    // A key that is not a text is a fault of the request.
    EXPECT_EQ(Envelope(svc.Http().Get("/article/search?" + QueryParam({{"key", 3}})))["errorDesc"], "系统异常");
    // Keys are bounded at 1,000 characters (not bytes): one more is refused as a failed search.
    auto repeated = [](std::string_view unit, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += unit;
        return s;
    };
    const json longest = Envelope(svc.Http().Get("/article/search?" + QueryParam({{"key", repeated("城", 1000)}})));
    EXPECT_EQ(longest["errorNo"], 200) << longest.dump();
    EXPECT_EQ(titles(longest), std::vector<std::string>{});
    const json tooLong = Envelope(svc.Http().Get("/article/search?" + QueryParam({{"key", repeated("a", 1001)}})));
    EXPECT_EQ(tooLong["errorNo"], 500) << tooLong.dump();
    EXPECT_EQ(tooLong["errorDesc"], "查询字符不正确");

    // The database's failure, unlike the refused key, is counted and in the error log with
    // the database's own words.
    const auto metrics = svc.Http().Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("\nwren_title_search_failures_total 1\n"), std::string::npos) << metrics->body;
    const std::string log = wren::test::TempDir::Read(svc.Dir() / "log/wren.log");
    const size_t at = log.find("article search failed: ");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string words = log.substr(at + 23, log.find_first_of("\"\n", at) - at - 23);
    EXPECT_FALSE(words.empty()) << log.substr(at, 300);
}

// Create, update and delete through the service, with the stored form checked directly.
TEST(ArticleEndpoints, WriteCycle) {
    WREN_START_SERVICE(svc, "art_write");
    MongoFixture db(svc.MongoUrl(), svc.Database());
    const json made = Envelope(svc.PostAsEditor(
        "/article/create",
        fmt::format(R"({{"cid":"{}","title":"t","content":"c","sort":0,"createTime":"2001-01-01T00:00:00Z"}})", kCat)));
    ASSERT_EQ(made["errorNo"], 200) << made.dump();
    const std::string id = made["result"];
    const auto stored = db.FindById("article", id);
    EXPECT_EQ(stored["cid"]["$oid"], kCat);
    EXPECT_EQ(stored["sort"]["$numberInt"], "0");
    // The clock's times replace the body's.
    EXPECT_GT(std::stoll(stored["createTime"]["$date"]["$numberLong"].get<std::string>()), 978307200000LL);

    // Moving it to another category.
    const json u = Envelope(
        svc.PostAsEditor("/article/update", fmt::format(R"({{"_id":"{}","cid":"{}"}})", id, kOtherCat)));
    EXPECT_EQ(u["result"]["MatchedCount"], 1);
    const json d = Envelope(svc.Http().Get("/article/detail/" + id));
    EXPECT_EQ(d["result"]["cid"], kOtherCat);
    EXPECT_EQ(d["result"]["title"], "t");
    EXPECT_EQ(d["result"]["sort"], 0);

    EXPECT_EQ(Envelope(svc.PostAsEditor("/article/delete/" + id, ""))["result"]["DeletedCount"], 1);
    EXPECT_EQ(Envelope(svc.PostAsEditor("/article/delete/" + std::string(24, '0'), ""))["errorDesc"], "id错误");
}
