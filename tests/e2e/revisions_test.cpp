// Revisions and the audit trail through the real service: each write leaves the record as
// it was and the change; a restore puts a record back (a deleted one under its own id) and
// is recorded itself; a retried write is recorded once; the audit list's filters; refused
// tokens on write routes; the retention sweep.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "db/model/time.hpp"
#include "support/mongo_fixture.hpp"
#include "support/wren_service.hpp"

using namespace wren::e2e;
using nlohmann::json;

namespace {

json result(const std::optional<HttpResponse>& r) {
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    const json j = json::parse(r->body);
    EXPECT_EQ(j["errorNo"], 200) << r->body;
    return j["result"];
}

std::string tokenOf(const std::string& id) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return SignToken({{"id", id}, {"state", 1}, {"exp", now + 3600}});
}

std::optional<HttpResponse> postAs(WrenService& svc, const std::string& who, const std::string& target,
                                   const std::string& body, const std::string& key = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + tokenOf(who)}};
    if (!key.empty()) headers.emplace_back("Idempotency-Key", key);
    return svc.Http().Post(target, body, headers);
}

json revisionsOf(WrenService& svc, const std::string& resource, const std::string& id) {
    return result(svc.GetAsEditor(fmt::format("/revision/list?resource={}&id={}&size=100", resource, id)));
}

// Polls `done` every 50 ms (a poll's pace, not a wait for an event), up to `tries` times.
template <class F>
bool eventually(F done, int tries = 200) {
    for (int i = 0; i < tries; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

}  // namespace

// An update keeps the record as it was and the change, with the caller, route, client and
// time; a delete keeps the record; restoring the delete brings the record back under its
// own id, and restoring the update puts the first name back; both restores are recorded.
TEST(Revisions, UpdateDeleteRestore) {
    WREN_START_SERVICE(svc, "rev_restore");
    const std::string id = result(svc.PostAsEditor("/category/create", R"({"name":"first","sort":3})"));
    ASSERT_EQ(id.size(), 24u);
    result(svc.PostAsEditor("/category/update", fmt::format(R"({{"_id":"{}","name":"second"}})", id)));

    json list = revisionsOf(svc, "category", id);
    ASSERT_EQ(list["total"], 2) << list;
    const json update = list["list"][0];
    EXPECT_EQ(update["op"], "update");
    EXPECT_EQ(update["before"]["name"], "first");
    EXPECT_EQ(update["before"]["sort"], 3);
    EXPECT_EQ(update["change"]["name"], "second");
    EXPECT_EQ(update["by"], "editor");
    EXPECT_EQ(update["route"], "/category/update");
    EXPECT_EQ(update["outcome"], "ok");
    EXPECT_EQ(update["client"], "127.0.0.1");
    EXPECT_FALSE(update.contains("idempotencyKey"));
    EXPECT_TRUE(update["at"].get<std::string>().ends_with("Z")) << update["at"];
    EXPECT_EQ(list["list"][1]["op"], "create");
    EXPECT_TRUE(list["list"][1]["before"].is_null());
    // The detail is the same revision.
    EXPECT_EQ(result(svc.GetAsEditor("/revision/detail/" + update["_id"].get<std::string>())), update);

    result(svc.PostAsEditor("/category/delete/" + id, ""));
    list = revisionsOf(svc, "category", id);
    ASSERT_EQ(list["total"], 3);
    const json del = list["list"][0];
    EXPECT_EQ(del["op"], "delete");
    EXPECT_EQ(del["before"]["name"], "second");
    EXPECT_TRUE(del["change"].is_null());
    EXPECT_EQ(del["route"], "/category/delete/:id");

    EXPECT_EQ(result(svc.PostAsEditor("/revision/restore/" + del["_id"].get<std::string>(), "")), id);
    json back = result(svc.Http().Get("/category/detail/" + id));
    EXPECT_EQ(back["_id"], id);
    EXPECT_EQ(back["name"], "second");

    EXPECT_EQ(result(svc.PostAsEditor("/revision/restore/" + update["_id"].get<std::string>(), "")), id);
    back = result(svc.Http().Get("/category/detail/" + id));
    EXPECT_EQ(back["name"], "first");
    EXPECT_EQ(back["sort"], 3);

    list = revisionsOf(svc, "category", id);
    ASSERT_EQ(list["total"], 5);
    EXPECT_EQ(list["list"][0]["op"], "restore");
    EXPECT_EQ(list["list"][0]["route"], "/revision/restore/:id");
    EXPECT_EQ(list["list"][0]["change"]["name"], "first");
    EXPECT_EQ(list["list"][1]["op"], "restore");
    EXPECT_TRUE(list["list"][1]["before"].is_null());  // it was deleted

    // Unknown and malformed revisions are refused in the envelope.
    for (const std::string bad : {"65a0000000000000000000ff", "nothex"}) {
        const auto r = svc.PostAsEditor("/revision/restore/" + bad, "");
        ASSERT_TRUE(r);
        EXPECT_EQ(json::parse(r->body)["errorNo"], 500) << bad;
    }
}

// A create retried with its key is answered from the kept answer and recorded once, with the key.
TEST(Revisions, RetriedWriteRecordedOnce) {
    WREN_START_SERVICE(svc, "rev_retry");
    const auto first = postAs(svc, "editor", "/banner/create", R"({"name":"once"})", "k-rev-1");
    const auto again = postAs(svc, "editor", "/banner/create", R"({"name":"once"})", "k-rev-1");
    ASSERT_TRUE(first && again);
    EXPECT_EQ(again->body, first->body);
    const std::string id = result(first);
    const json list = revisionsOf(svc, "banner", id);
    ASSERT_EQ(list["total"], 1) << list;
    EXPECT_EQ(list["list"][0]["idempotencyKey"], "k-rev-1");
    EXPECT_EQ(list["list"][0]["change"]["name"], "once");
}

// The audit list reads the same records, newest first, and each filter keeps what it names;
// a refused token on a write route is there with no record; filters are plain values.
TEST(Revisions, AuditListFilters) {
    WREN_START_SERVICE(svc, "rev_audit");
    const std::string before = wren::model::FormatRfc3339(wren::model::Time::Now());
    const std::string a = result(postAs(svc, "alice", "/category/create", R"({"name":"a"})"));
    const std::string b = result(postAs(svc, "bob", "/article/create", R"({"title":"b"})"));
    result(postAs(svc, "bob", "/article/update", fmt::format(R"({{"_id":"{}","title":"b2"}})", b)));
    const auto refused = svc.Http().Post("/article/create", R"({"title":"x"})", {{"Authorization", "Bearer bad"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(json::parse(refused->body)["errorNo"], 401);
    // A verified token refused for its state still names its caller.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto stateZero = svc.Http().Post(
        "/banner/create", R"({"name":"x"})",
        {{"Authorization", "Bearer " + SignToken({{"id", "zero"}, {"state", 0}, {"exp", now + 60}})}});
    ASSERT_TRUE(stateZero);
    EXPECT_NE(json::parse(stateZero->body)["errorNo"], 200);
    // A refused read is not part of the trail.
    ASSERT_TRUE(svc.Http().Send({"GET", "/media/list", {{"Authorization", "Bearer bad"}}, {}}));

    const json all = result(svc.GetAsEditor("/audit/list?size=100"));
    ASSERT_EQ(all["total"], 5) << all;
    EXPECT_EQ(all["list"][0]["by"], "zero");
    EXPECT_EQ(all["list"][0]["op"], "refused");
    const json& newest = all["list"][1];
    EXPECT_EQ(newest["op"], "refused");
    EXPECT_EQ(newest["outcome"], "refused");
    EXPECT_EQ(newest["route"], "/article/create");
    EXPECT_EQ(newest["resource"], "article");
    EXPECT_EQ(newest["client"], "127.0.0.1");
    EXPECT_FALSE(newest.contains("recordId"));
    EXPECT_FALSE(newest.contains("before"));  // the trail leaves the bodies out

    struct Row {
        const char* claim;
        std::string query;
        int64_t total;
    };
    const Row rows[] = {
        {"by caller", "by=bob", 2},
        {"by resource", "resource=category", 1},
        {"by record", "recordId=" + b, 2},
        {"by route", "route=/article/update", 1},
        {"by outcome", "outcome=refused", 2},
        {"ok outcomes", "outcome=ok", 3},
        {"several at once", "by=bob&route=/article/create", 1},
        {"from a time before all", "from=" + before, 5},
        {"to a time before all", "to=" + before, 0},
        {"from a time far ahead", "from=2999-01-01T00:00:00%2B08:00", 0},
        {"an operator is only text", "by=%7B%22%24ne%22%3A%22%22%7D", 0},
        {"an empty filter is none", "by=", 5},
    };
    for (const Row& row : rows) {
        const json page = result(svc.GetAsEditor("/audit/list?size=100&" + row.query));
        EXPECT_EQ(page["total"], row.total) << row.claim << ": " << page;
        EXPECT_EQ(page["list"].size(), static_cast<size_t>(row.total)) << row.claim;
    }
    // Paged: a page of one, the third newest.
    const json third = result(svc.GetAsEditor("/audit/list?size=1&page=3"));
    EXPECT_EQ(third["list"][0]["route"], "/article/update");
    EXPECT_EQ(third["total"], 5);
    // A time that is not RFC 3339 is refused.
    const auto badTime = svc.GetAsEditor("/audit/list?from=yesterday");
    ASSERT_TRUE(badTime);
    EXPECT_EQ(json::parse(badTime->body)["errorNo"], 500);
    (void)a;
}

// With revisions.enabled false nothing is stored; the routes answer empty pages.
TEST(Revisions, OffStoresNothing) {
    WREN_START_SERVICE(svc, "rev_off", WrenExtras{.yaml = "revisions: {enabled: false}\n"});
    const std::string id = result(svc.PostAsEditor("/category/create", R"({"name":"n"})"));
    result(svc.PostAsEditor("/category/update", fmt::format(R"({{"_id":"{}","name":"m"}})", id)));
    ASSERT_TRUE(svc.Http().Post("/category/create", "{}", {{"Authorization", "Bearer bad"}}));
    MongoFixture db(StackMongo() + "/" + svc.Database() + "?", svc.Database());
    EXPECT_EQ(db.Count("revisions"), 0);
    EXPECT_EQ(revisionsOf(svc, "category", id)["total"], 0);
}

// The sweep keeps revisions.keepPerRecord revisions per record, the newest, and drops those
// older than revisions.keepDays, and refusals older than revisions.keepRefusedDays.
TEST(Revisions, RetentionSweep) {
    WREN_START_SERVICE(svc, "rev_sweep",
                       WrenExtras{.yaml = "revisions: {keepPerRecord: 2, keepDays: 30, sweepSecond: 1}\n"});
    const std::string id = result(svc.PostAsEditor("/category/create", R"({"name":"v0"})"));
    for (int i = 1; i <= 3; ++i)
        result(svc.PostAsEditor("/category/update", fmt::format(R"({{"_id":"{}","name":"v{}"}})", id, i)));
    MongoFixture db(StackMongo() + "/" + svc.Database() + "?", svc.Database());
    db.Insert("revisions", {R"({"resource":"report","recordId":"65a0000000000000000000aa","op":"update",)"
                            R"("before":null,"change":null,"by":"old","at":{"$date":1000},"route":"/report/update",)"
                            R"("outcome":"ok","client":"127.0.0.1"})"});
    // A refusal of 40 days ago is past revisions.keepRefusedDays (30 by default), not keepDays.
    const int64_t fortyDaysAgo = wren::model::Time::Now().UnixMillis() - 40LL * 86'400'000;
    db.Insert("revisions", {fmt::format(R"({{"resource":"banner","op":"refused","before":null,"change":null,)"
                                        R"("by":"","at":{{"$date":{}}},"route":"/banner/create","outcome":"refused",)"
                                        R"("client":"127.0.0.1"}})",
                                        fortyDaysAgo)});
    ASSERT_TRUE(eventually([&] { return db.Count("revisions") == 2; })) << db.Count("revisions");
    const json list = revisionsOf(svc, "category", id);
    ASSERT_EQ(list["total"], 2);
    EXPECT_EQ(list["list"][0]["change"]["name"], "v3");
    EXPECT_EQ(list["list"][1]["change"]["name"], "v2");
}

// Each copy records at most revisions.refusalsPerMinute refusals a minute and counts the rest.
TEST(Revisions, RefusalsAreBounded) {
    WREN_START_SERVICE(svc, "rev_flood", WrenExtras{.yaml = "revisions: {refusalsPerMinute: 2}\n"});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(svc.Http().Post("/banner/create", "{}", {{"Authorization", "Bearer bad"}}));
    MongoFixture db(StackMongo() + "/" + svc.Database() + "?", svc.Database());
    EXPECT_EQ(db.Count("revisions", R"({"outcome":"refused"})"), 2);
    const auto metrics = svc.Http().Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("\nwren_audit_refusals_dropped_total 3\n"), std::string::npos) << metrics->body;
}

// The bulk rewrite's writes are recorded per record changed, as op "sync".
TEST(Revisions, BulkRewriteRecordsEachRecord) {
    WREN_START_SERVICE(svc, "rev_sync");
    const std::string cat = result(svc.PostAsEditor("/category/create", R"({"name":"c","type":"news"})"));
    const std::string art = result(
        svc.PostAsEditor("/article/create", fmt::format(R"({{"title":"t","cid":"{}"}})", cat)));
    result(svc.GetAsEditor("/sync"));
    const json list = revisionsOf(svc, "article", art);
    ASSERT_EQ(list["total"], 2) << list;
    EXPECT_EQ(list["list"][0]["op"], "sync");
    EXPECT_EQ(list["list"][0]["route"], "/sync");
    EXPECT_EQ(list["list"][0]["change"]["type"], "news");
}
