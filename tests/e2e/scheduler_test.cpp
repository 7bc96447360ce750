// The scheduler against the stack: its lease document on the real database (one holder,
// takeover only as seen, a fenced-out holder refused), the schedules counted as an
// operator sees them, and build/wren applying a schedule, a missed one included.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/lease.hpp"
#include "db/model/time.hpp"
#include "db/repo/schedules.hpp"
#include "repo_fixture.hpp"
#include "support/wren_service.hpp"

namespace wren::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class SchedulerDb : public RepoDatabase {
protected:
    std::shared_ptr<const db::MongoDB> handle() const { return std::make_shared<db::MongoDB>(mongo_); }

    void insert(const std::string& collection, const std::string& text) {
        auto coll = mongo_.GetCollection(collection);
        ASSERT_TRUE(coll);
        bson_error_t err;
        mongo::BsonPtr doc(
            bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), static_cast<ssize_t>(text.size()), &err));
        ASSERT_TRUE(doc) << err.message << " in " << text;
        ASSERT_TRUE(mongoc_collection_insert_one(coll->get(), doc.get(), nullptr, nullptr, &err)) << err.message;
    }
};

// One holder at a time; a takeover removes only the lease as it was read, so a renewal
// since then defeats it; once taken over, the old holder's renewals (its fence) are refused
// and its release leaves the new holder's lease in place.
TEST_F(SchedulerDb, LeaseHasOneHolderAndFencesOutTheOld) {
    db::SharedLease a(handle(), "scheduler_lease"), b(handle(), "scheduler_lease");
    ASSERT_TRUE(a.Prepare());
    ASSERT_TRUE(b.Prepare()) << "a second index creation finds it made";
    ASSERT_EQ(a.Insert().value_or(false), true);
    EXPECT_EQ(b.Insert().value_or(true), false) << "a second holder";

    auto seen = b.Read();
    ASSERT_TRUE(seen && *seen);
    EXPECT_EQ((*seen)->tenure, a.Tenure());
    EXPECT_NE((*seen)->who.find("pid "), std::string::npos) << (*seen)->who;
    // Renewed until the stored renewal time moves (it counts milliseconds).
    db::SharedLease peek(handle(), "scheduler_lease");
    bool moved = false;
    for (int i = 0; i < 1000 && !moved; ++i) {
        ASSERT_EQ(a.Renew().value_or(false), true);
        auto now = peek.Read();
        moved = now && *now && (*now)->renewedMs != (*seen)->renewedMs;
    }
    ASSERT_TRUE(moved);
    EXPECT_EQ(b.RemoveAsSeen().value_or(true), false) << "renewed since it was read: still held";

    ASSERT_TRUE(b.Read());
    ASSERT_EQ(b.RemoveAsSeen().value_or(false), true);
    ASSERT_EQ(b.Insert().value_or(false), true);
    EXPECT_EQ(a.Renew(db::SharedLease::Note{"article", "x", "publish", 1}).value_or(true), false)
        << "the old tenure's fence";
    ASSERT_TRUE(a.Release());
    ASSERT_EQ(b.Renew(db::SharedLease::Note{"article", "y", "publish", 1700000000000}).value_or(false), true);

    const auto stored = StoredDocs("scheduler_lease");
    ASSERT_EQ(stored.size(), 1u);
    const json doc = json::parse(stored[0]);
    EXPECT_EQ(doc["_id"]["$oid"], b.Tenure());
    EXPECT_EQ(doc["locking_key"]["$numberInt"], "0");
    EXPECT_EQ(doc["flip"]["id"], "y");
    EXPECT_EQ(doc["flip"]["action"], "publish");
    ASSERT_TRUE(b.Release());
    EXPECT_TRUE(StoredDocs("scheduler_lease").empty());
}

// Pending counts every time set that the due list would run, overdue those a minute late,
// due those that have come; the next is the earliest still to come.
TEST_F(SchedulerDb, SchedulesCounted) {
    const int64_t now = 1'800'000'000'000;
    const auto at = [](int64_t ms) { return fmt::format(R"({{"$date":{{"$numberLong":"{}"}}}})", ms); };
    const std::string record = R"("record":{"title":"t"})";
    insert("drafts", fmt::format(R"({{"resource":"article",{},"publishAt":{}}})", record, at(now - 120'000)));
    insert("drafts", fmt::format(R"({{"resource":"article",{},"publishAt":{}}})", record, at(now + 3'600'000)));
    insert("drafts",
           fmt::format(R"({{"resource":"article","publishAt":{}}})", at(now - 120'000)));  // nothing to publish
    insert("drafts", fmt::format(R"({{"resource":"banner","unpublishAt":{}}})", at(now - 61'000)));
    insert("drafts",
           fmt::format(R"({{"resource":"banner",{},"publishAt":null,"unpublishAt":{}}})", record, at(now - 30'000)));
    insert("drafts", fmt::format(R"({{"resource":"article",{}}})", record));
    auto counted = repo::CountSchedules(Session(), "drafts", now, now - 60'000);
    ASSERT_TRUE(counted) << counted.error().Text();
    EXPECT_EQ(counted->pending, 4);
    EXPECT_EQ(counted->overdue, 2);
    EXPECT_EQ(counted->due, 3);
    EXPECT_EQ(counted->nextMs, now + 3'600'000);
}

// The value of an unlabelled series in a metrics answer; -1 when absent.
double metric(const std::string& text, const std::string& name) {
    const std::regex line("(^|\n)" + name + " ([-0-9.e+]+)");
    std::smatch m;
    return std::regex_search(text, m, line) ? std::stod(m[2]) : -1;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
    return model::FormatRfc3339(model::Time::FromUnixMillis(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()));
}

// Polls until `done` holds, a tenth of a second apart, at most `tries` times.
template <class F>
bool within(int tries, F done) {
    for (int i = 0; i < tries; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

constexpr const char* kQuick = "workflow:\n  leaseSeconds: 2\n  pollMillis: 100\n";

std::string savedDraft(e2e::WrenService& w, const std::string& title) {
    const auto saved = w.PostAsEditor("/article/draft/save", json{{"title", title}}.dump());
    if (!saved || saved->status != 200) return "";
    const json j = json::parse(saved->body, nullptr, false);
    return j.is_object() && j["result"].is_string() ? j["result"].get<std::string>() : "";
}

// A copy with the scheduler off sets a schedule that comes while no copy runs one: nothing
// applies it, and /metrics has no scheduler series; a copy with it on, started later,
// applies it at once, once, and says so in its series.
TEST(SchedulerService, AMissedScheduleRunsWhenACopyComes) {
    auto off = e2e::WrenService::Start("sched", {.yaml = "workflow:\n  scheduler: false\n"});
    if (!off) GTEST_SKIP() << "needs the stack";
    const std::string id = savedDraft(*off, "missed");
    ASSERT_FALSE(id.empty());
    const auto scheduled = off->PostAsEditor(
        "/article/schedule",
        json{{"_id", id}, {"publishAt", rfc3339(std::chrono::system_clock::now() - 10min)}}.dump());
    ASSERT_TRUE(scheduled && scheduled->status == 200);
    ASSERT_EQ(json::parse(scheduled->body)["errorNo"], 200) << scheduled->body;
    const auto offMetrics = off->Http().Get("/metrics");
    ASSERT_TRUE(offMetrics);
    EXPECT_EQ(metric(offMetrics->body, "wren_scheduler_lease_held"), -1) << "no scheduler series while off";

    auto on = e2e::WrenService::StartBeside(*off, {.yaml = kQuick});
    ASSERT_TRUE(on);
    std::string text;
    EXPECT_TRUE(within(200, [&] {
        const auto m = on->Http().Get("/metrics");
        text = m ? m->body : "";
        return metric(text, "wren_schedule_flips_applied_total") >= 1;
    })) << text;
    EXPECT_EQ(metric(text, "wren_schedule_flips_applied_total"), 1);
    EXPECT_EQ(metric(text, "wren_schedule_flips_failed_total"), 0);
    EXPECT_EQ(metric(text, "wren_scheduler_lease_held"), 1);
    const auto detail = on->Http().Get("/article/detail/" + id);
    ASSERT_TRUE(detail);
    EXPECT_EQ(json::parse(detail->body)["result"]["title"], "missed") << detail->body;
    const auto state = on->GetAsEditor("/article/workflow/" + id);
    ASSERT_TRUE(state);
    EXPECT_EQ(json::parse(state->body)["result"]["state"], "published") << state->body;
    // Counted again, the schedule is gone: nothing pending, nothing overdue.
    EXPECT_TRUE(within(200, [&] {
        const auto m = on->Http().Get("/metrics");
        text = m ? m->body : "";
        return metric(text, "wren_schedules_pending") == 0 && metric(text, "wren_schedules_overdue") == 0;
    })) << text;
}

}  // namespace
}  // namespace wren::testing
