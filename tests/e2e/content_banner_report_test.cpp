// Banner and report endpoints through the real service and database: what differs from
// the shared resource path (filters, order, tokens, fields an update can set).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/answers.hpp"
#include "support/mongo_fixture.hpp"
#include "support/wren_service.hpp"

using namespace wren::e2e;
using nlohmann::json;

namespace {

constexpr const char* kArticle = "65a000000000000000000001";

std::vector<std::string> names(const json& answer, const char* key = "name") {
    std::vector<std::string> out;
    for (const auto& item : answer["result"]["list"]) out.push_back(item[key]);
    return out;
}

std::string createdId(const json& answer) {
    EXPECT_EQ(answer["errorNo"], 200) << answer.dump();
    return answer["result"].is_string() ? answer["result"].get<std::string>() : "";
}

}  // namespace

// Banners list by "sort", newest first within one "sort", whole documents; "isHome" true
// selects, and an "aid" given as text matches nothing (stored "aid" values are identifiers).
TEST(BannerEndpoints, ListFilterAndOrder) {
    WREN_START_SERVICE(svc, "ban_list");
    MongoFixture db(svc.MongoUrl(), svc.Database());
    auto doc = [](const std::string& name, int sort, bool home, int minute) {
        return fmt::format(R"({{"aid":{{"$oid":"{}"}},"name":"{}","cover":"c.png","sort":{},"isHome":{},)"
                           R"("createTime":{{"$date":{}}}}})",
                           kArticle, name, sort, home, 1700000000000LL + minute * 60000LL);
    };
    db.Insert("banner", {doc("s2 old", 2, true, 1), doc("s1 old", 1, true, 2), doc("s1 new", 1, true, 3),
                         doc("s2 new", 2, false, 4), doc("s0", 0, false, 5)});

    const json all = Envelope(svc.Http().Get("/banner/list"));
    EXPECT_EQ(names(all), (std::vector<std::string>{"s0", "s1 new", "s1 old", "s2 new", "s2 old"}));
    EXPECT_EQ(all["result"]["total"], 5);
    // Whole documents: "sort" and "aid" are there.
    EXPECT_EQ(all["result"]["list"][0]["sort"], 0);
    EXPECT_EQ(all["result"]["list"][0]["aid"], kArticle);

    const json home = Envelope(svc.Http().Get("/banner/list?" + QueryParam({{"isHome", true}})));
    EXPECT_EQ(names(home), (std::vector<std::string>{"s1 new", "s1 old", "s2 old"}));
    const json byAid = Envelope(svc.Http().Get("/banner/list?" + QueryParam({{"aid", kArticle}})));
    EXPECT_EQ(byAid["result"]["total"], 0);
}

// A banner made and changed through the service: an update to "isHome" false stores false
// and drops it from the home filter; the shared identifier checks answer as for any resource.
TEST(BannerEndpoints, CreateUpdateAndIdentifierErrors) {
    WREN_START_SERVICE(svc, "ban_update");
    MongoFixture db(svc.MongoUrl(), svc.Database());
    const std::string id = createdId(Envelope(svc.PostAsEditor(
        "/banner/create", fmt::format(R"({{"name":"top","aid":"{}","isHome":true,"sort":1}})", kArticle))));
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(db.KeysOf("banner", id),
              (std::vector<std::string>{"_id", "aid", "name", "sort", "isHome", "createTime", "updateTime"}));
    const std::string home = "/banner/list?" + QueryParam({{"isHome", true}});
    EXPECT_EQ(Envelope(svc.Http().Get(home))["result"]["total"], 1);

    const json u = Envelope(svc.PostAsEditor("/banner/update", R"({"_id":")" + id + R"(","isHome":false})"));
    EXPECT_EQ(u["result"]["ModifiedCount"], 1) << u.dump();
    EXPECT_EQ(db.FindById("banner", id)["isHome"], false);
    EXPECT_EQ(Envelope(svc.Http().Get(home))["result"]["total"], 0);
    const json d = Envelope(svc.Http().Get("/banner/detail/" + id))["result"];
    EXPECT_EQ(d["isHome"], false);
    EXPECT_EQ(d["name"], "top");
    EXPECT_EQ(d["aid"], kArticle);

    EXPECT_EQ(Envelope(svc.Http().Get("/banner/detail/zzz"))["errorDesc"], "id错误");
    EXPECT_EQ(Envelope(svc.Http().Get("/banner/detail/65a0000000000000000000ff"))["errorDesc"], "未找到该数据");
    EXPECT_EQ(Envelope(svc.Http().Post("/banner/create", R"({"name":"x"})"))["errorNo"], 401);
}

// Reports: filed without a token, listed newest first; an update stores a "status" of 0
// but an "amount" of 0 leaves the stored amount.
TEST(ReportEndpoints, CreateListAndUpdate) {
    WREN_START_SERVICE(svc, "rep_crud");
    MongoFixture db(svc.MongoUrl(), svc.Database());
    db.Insert("report", {R"({"projectName":"old","status":1,"createTime":{"$date":1700000000000}})",
                         R"({"projectName":"mid","status":2,"createTime":{"$date":1700000060000}})"});
    const std::string id = createdId(
        Envelope(svc.Http().Post("/report/create", R"({"projectName":"new","amount":12.5,"status":1,"stage":3})")));
    ASSERT_EQ(id.size(), 24u);

    const json list = Envelope(svc.Http().Get("/report/list"));
    EXPECT_EQ(names(list, "projectName"), (std::vector<std::string>{"new", "mid", "old"}));
    // A number from the query compares with the stored integer.
    const json ones = Envelope(svc.Http().Get("/report/list?" + QueryParam({{"status", 1}})));
    EXPECT_EQ(names(ones, "projectName"), (std::vector<std::string>{"new", "old"}));

    const json u = Envelope(
        svc.PostAsEditor("/report/update", R"({"_id":")" + id + R"(","status":0,"stage":0,"amount":0})"));
    EXPECT_EQ(u["result"]["MatchedCount"], 1) << u.dump();
    const json d = Envelope(svc.Http().Get("/report/detail/" + id))["result"];
    EXPECT_EQ(d["status"], 0);
    EXPECT_EQ(d["stage"], 0);
    EXPECT_EQ(d["amount"], 12.5);
    EXPECT_EQ(d["projectName"], "new");
}

// Deleting or changing a report takes an editor's token, unless the deployment re-opened
// those routes; filing and reading never do.
TEST(ReportEndpoints, WritesNeedTokenUnlessReopened) {
    WREN_START_SERVICE(closed, "rep_closed");
    WREN_START_SERVICE(open, "rep_open", WrenExtras{.yaml = "access: {openReportWrites: true}\n"});
    struct Case {
        const char* name;
        WrenService* svc;
        int wantErrorNo;
    };
    for (const Case& c : {Case{"token required", &closed, 401}, Case{"re-opened", &open, 200}}) {
        WrenService& svc = *c.svc;
        const std::string id = createdId(Envelope(svc.Http().Post("/report/create", R"({"projectName":"p"})")));
        const json update = Envelope(svc.Http().Post("/report/update", R"({"_id":")" + id + R"(","reason":"r"})"));
        EXPECT_EQ(update["errorNo"], c.wantErrorNo) << c.name << update.dump();
        const json del = Envelope(svc.Http().Post("/report/delete/" + id, ""));
        EXPECT_EQ(del["errorNo"], c.wantErrorNo) << c.name << del.dump();
        EXPECT_EQ(Envelope(svc.Http().Get("/report/list"))["result"]["total"], c.wantErrorNo == 200 ? 0 : 1) << c.name;
        if (c.wantErrorNo == 401) {
            EXPECT_EQ(del["errorDesc"], "cookie token is empty");
            // An editor may.
            EXPECT_EQ(Envelope(svc.PostAsEditor("/report/delete/" + id, ""))["result"]["DeletedCount"], 1);
        } else {
            EXPECT_EQ(del["result"]["DeletedCount"], 1);
        }
    }
}
