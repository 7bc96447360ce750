// Category endpoints through the real service and database.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/answers.hpp"
#include "support/mongo_fixture.hpp"
#include "support/wren_service.hpp"

using namespace wren::e2e;
using nlohmann::json;

namespace {

std::string created(WrenService& svc, const std::string& path, const std::string& doc) {
    json j = Envelope(svc.PostAsEditor(path, doc));
    EXPECT_EQ(j["errorNo"], 200) << j.dump();
    return j["result"].is_string() ? j["result"].get<std::string>() : "";
}

// Stored categories with explicit positions and times, so the order has no ties.
std::string category(int i, const std::string& sort) {
    return R"({"name":"c)" + std::to_string(i) + R"(","pid":"top")" + sort + R"(,"createTime":{"$date":)" +
           std::to_string(1700000000000LL + i * 1000) + "}}";
}

}  // namespace

// A category made from a name alone is stored with exactly its five keys, "pid" "top".
TEST(CategoryEndpoints, CreateStoresOnlyGivenKeysAndDetailWritesEveryKey) {
    WREN_START_SERVICE(svc, "cat_create");
    MongoFixture db(svc.MongoUrl(), svc.Database());
    const std::string id = created(svc, "/category/create", R"({"name":"news"})");
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(db.KeysOf("category", id), (std::vector<std::string>{"_id", "pid", "name", "createTime", "updateTime"}));
    EXPECT_EQ(db.FindById("category", id)["pid"], "top");

    const json d = Envelope(svc.Http().Get("/category/detail/" + id));
    ASSERT_EQ(d["errorNo"], 200) << d.dump();
    const json& r = d["result"];
    EXPECT_EQ(r["_id"], id);
    EXPECT_TRUE(r["sort"].is_null());
    EXPECT_TRUE(r["isHome"].is_null());
    EXPECT_EQ(r["subName"], "");
    // Every key, in table order.
    const auto ordered = nlohmann::ordered_json::parse(svc.Http().Get("/category/detail/" + id)->body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : ordered["result"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"_id", "pid", "name", "subName", "cover", "sort", "type", "isHome",
                                              "createTime", "updateTime"}));

    // A given "pid" is kept.
    const std::string child = created(svc, "/category/create", R"({"name":"sub","pid":")" + id + R"("})");
    EXPECT_EQ(db.FindById("category", child)["pid"], id);
}

// Identifier checks and answers for identifiers that match nothing.
TEST(CategoryEndpoints, IdentifierErrorsAndMisses) {
    WREN_START_SERVICE(svc, "cat_ids");
    struct Case {
        const char* name;
        bool post;
        std::string target, body, wantDesc;
        json wantResult;
    };
    const std::string zeros(24, '0'), unknown = "65a0000000000000000000ff";
    const Case cases[] = {
        {"delete malformed", true, "/category/delete/zzz", "", "id错误", nullptr},
        {"delete zero", true, "/category/delete/" + zeros, "", "id错误", nullptr},
        {"delete unknown", true, "/category/delete/" + unknown, "", "", json{{"DeletedCount", 0}}},
        {"detail malformed", false, "/category/detail/zzz", "", "id错误", nullptr},
        {"detail unknown", false, "/category/detail/" + unknown, "", "未找到该数据", nullptr},
        {"update without id", true, "/category/update", R"({"name":"x"})", "id错误", nullptr},
        {"update unknown", true, "/category/update", R"({"_id":")" + unknown + R"(","name":"x"})", "",
         json{{"MatchedCount", 0}, {"ModifiedCount", 0}, {"UpsertedCount", 0}, {"UpsertedID", nullptr}}},
    };
    for (const auto& c : cases) {
        const json j = Envelope(c.post ? svc.PostAsEditor(c.target, c.body) : svc.Http().Get(c.target));
        EXPECT_EQ(j["errorDesc"], c.wantDesc) << c.name;
        EXPECT_EQ(j["errorNo"], c.wantDesc.empty() ? 200 : 500) << c.name;
        EXPECT_EQ(j["result"], c.wantResult) << c.name;
    }
    // Nothing was created by the update of an unknown identifier.
    EXPECT_EQ(Envelope(svc.Http().Get("/category/list"))["result"]["total"], 0);
}

// Bodies that do not bind are refused with the binding's message and store nothing.
TEST(CategoryEndpoints, BindingFailures) {
    WREN_START_SERVICE(svc, "cat_bind");
    const std::pair<std::string, std::string> cases[] = {
        {R"({"_id":"abc","name":"x"})", "cannot unmarshal into an ObjectID, the length must be 24 but it is 3"},
        {R"({"_id":12,"name":"x"})", "not an extended JSON ObjectID"},
        {"", ""},                 // empty body: some message
        {R"({"sort":1.5})", ""},  // a fraction for an integer
        {R"({"name":5})", ""},    // wrong kind
    };
    for (const auto& [doc, want] : cases) {
        const json j = Envelope(svc.PostAsEditor("/category/create", doc));
        EXPECT_EQ(j["errorNo"], 500) << doc;
        if (!want.empty()) EXPECT_EQ(j["errorDesc"], want) << doc;
        else EXPECT_FALSE(j["errorDesc"].get<std::string>().empty()) << doc;
    }
    EXPECT_EQ(Envelope(svc.Http().Get("/category/list"))["result"]["total"], 0);
}

// The list orders by "sort" (missing first), then oldest first, and pages as asked.
TEST(CategoryEndpoints, ListOrderPagingAndFilter) {
    WREN_START_SERVICE(svc, "cat_list");
    MongoFixture db(svc.MongoUrl(), svc.Database());
    std::vector<std::string> docs;
    // 25 categories: 5 without "sort", then sorts 1..4 in a mixed order of creation.
    for (int i = 0; i < 25; ++i) docs.push_back(category(i, i < 5 ? "" : fmt::format(R"(,"sort":{})", 4 - i % 4)));
    db.Insert("category", docs);
    db.Insert("category", {R"({"name":"child","pid":"elsewhere","sort":9,"createTime":{"$date":1800000000000}})"});

    auto names = [&](const std::string& target) {
        const json j = Envelope(svc.Http().Get(target));
        std::vector<std::string> out;
        for (const auto& item : j["result"]["list"]) out.push_back(item["name"]);
        return std::make_pair(out, j["result"]);
    };
    // Expected order: c0..c4 (no sort), then sort 1 (c7, c11, ...), sort 2, sort 3, sort 4, each oldest first.
    std::vector<std::string> want = {"c0", "c1", "c2", "c3", "c4"};
    for (int sort = 1; sort <= 4; ++sort)
        for (int i = 5; i < 25; ++i)
            if (4 - i % 4 == sort) want.push_back(fmt::format("c{}", i));

    const std::string top = "query=%7B%22pid%22%3A%22top%22%7D";
    auto [page2, r2] = names("/category/list?page=2&size=10&" + top);
    EXPECT_EQ(page2, std::vector<std::string>(want.begin() + 10, want.begin() + 20));
    EXPECT_EQ(r2["total"], 25);
    EXPECT_EQ(r2["page"], 2);
    EXPECT_EQ(r2["size"], 10);
    EXPECT_EQ(names("/category/list?page=3&size=10&" + top).first.size(), 5u);
    auto [page4, r4] = names("/category/list?page=4&size=10&" + top);
    EXPECT_TRUE(page4.empty());
    EXPECT_EQ(r4["total"], 25);
    EXPECT_TRUE(r4["list"].is_array());

    // No parameters: page 1 of 10 over all 26; size 0 or negative: everything at once.
    auto [first, r1] = names("/category/list");
    EXPECT_EQ(first, std::vector<std::string>(want.begin(), want.begin() + 10));
    EXPECT_EQ(r1["total"], 26);
    EXPECT_EQ(names("/category/list?size=0").first.size(), 26u);
    EXPECT_EQ(names("/category/list?size=-1").first.size(), 26u);
    // An empty "pid" filter is no filter.
    EXPECT_EQ(names("/category/list?query=%7B%22pid%22%3A%22%22%7D").second["total"], 26);

    // Page 0 (or a page that is not a number) gives a negative skip, which the database refuses.
    for (const char* target : {"/category/list?page=0&size=10", "/category/list?page=x&size=10"}) {
        const json j = Envelope(svc.Http().Get(target));
        EXPECT_EQ(j["errorNo"], 500) << target;
        EXPECT_FALSE(j["errorDesc"].get<std::string>().empty()) << target;
    }
}

// An update sets only the fields it carries; a present 0 is set.
TEST(CategoryEndpoints, UpdateSetsOnlyGivenFields) {
    WREN_START_SERVICE(svc, "cat_update");
    const std::string id = created(svc, "/category/create", R"({"name":"news","cover":"a.png","sort":3})");
    const json u = Envelope(svc.PostAsEditor("/category/update", R"({"_id":")" + id + R"(","sort":0})"));
    EXPECT_EQ(u["result"],
              (json{{"MatchedCount", 1}, {"ModifiedCount", 1}, {"UpsertedCount", 0}, {"UpsertedID", nullptr}}));
    const json d = Envelope(svc.Http().Get("/category/detail/" + id))["result"];
    EXPECT_EQ(d["sort"], 0);
    EXPECT_EQ(d["name"], "news");
    EXPECT_EQ(d["cover"], "a.png");

    // Deleting it: one document removed, then the detail misses.
    EXPECT_EQ(Envelope(svc.PostAsEditor("/category/delete/" + id, ""))["result"], (json{{"DeletedCount", 1}}));
    EXPECT_EQ(Envelope(svc.Http().Get("/category/detail/" + id))["errorDesc"], "未找到该数据");
}

// The write routes need a token; the open ones do not.
TEST(CategoryEndpoints, TokenRoutes) {
    WREN_START_SERVICE(svc, "cat_token");
    const json refused = Envelope(svc.Http().Post("/category/create", R"({"name":"x"})"));
    EXPECT_EQ(refused["errorNo"], 401);
    EXPECT_EQ(refused["errorDesc"], "cookie token is empty");
    EXPECT_EQ(Envelope(svc.Http().Get("/category/list"))["errorNo"], 200);
}
