// The flips a schedule runs (publish, take back) and the due query, called as the scheduler
// calls them, against the stack's database: each applies once however often and by how many
// callers at once it is called, and each clears the schedule it ran.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/service.hpp"
#include "api/workflow.hpp"
#include "repo_fixture.hpp"

namespace wren::testing {
namespace {

using api::workflow::Due;
using nlohmann::ordered_json;

constexpr const char* kId = "65b000000000000000000001";
constexpr const char* kOther = "65b000000000000000000002";
constexpr const char* kRev = "65b0000000000000000000e1";

class WorkflowFlip : public RepoDatabase {
protected:
    void SetUp() override {
        RepoDatabase::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        svc_.Mongo = std::make_shared<db::MongoDB>(mongo_);
        svc_.Conf = std::make_shared<const conf::AppConf>();
        session_.Svc = &svc_;
    }

    void insert(const std::string& collection, const std::string& json) {
        auto coll = mongo_.GetCollection(collection);
        ASSERT_TRUE(coll);
        bson_error_t err;
        mongo::BsonPtr doc(
            bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &err));
        ASSERT_TRUE(doc) << err.message << " in " << json;
        ASSERT_TRUE(mongoc_collection_insert_one(coll->get(), doc.get(), nullptr, nullptr, &err)) << err.message;
    }

    // The stored documents of a collection as JSON values.
    std::vector<ordered_json> docs(const std::string& collection) const {
        std::vector<ordered_json> out;
        for (const auto& text : StoredDocs(collection)) out.push_back(ordered_json::parse(text));
        return out;
    }

    static std::string draft(const std::string& id, const std::string& title, const std::string& extra = "") {
        return R"({"_id":{"$oid":")" + id + R"("},"resource":"article","record":{"_id":{"$oid":")" + id +
               R"("},"title":")" + title +
               R"(","createTime":{"$date":1700000000000}},"updatedAt":{"$date":1700000000000},"by":"ed",)" +
               R"("rev":{"$oid":")" + kRev + R"("})" + extra + "}";
    }

    api::Service svc_;
    api::ApiSession session_;
};

// A publish writes the draft as the public record and drops the draft; a second call finds
// nothing to do and changes nothing.
TEST_F(WorkflowFlip, PublishAppliesOnce) {
    insert("drafts", draft(kId, "first"));
    auto first = api::workflow::Publish(session_, "article", kId);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_TRUE(*first);
    const auto published = docs("article");
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0]["title"], "first");
    EXPECT_EQ(published[0]["_id"]["$oid"], kId);
    EXPECT_TRUE(docs("drafts").empty());

    auto again = api::workflow::Publish(session_, "article", kId);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(docs("article"), published);
}

// A working copy replaces the public record whole: a field the copy left out goes.
TEST_F(WorkflowFlip, PublishReplacesWholeRecord) {
    insert("article", R"({"_id":{"$oid":")" + std::string(kId) +
                          R"("},"title":"old","summary":"gone after","createTime":{"$date":1700000000000}})");
    insert("drafts", draft(kId, "new"));
    ASSERT_TRUE(api::workflow::Publish(session_, "article", kId).value_or(false));
    const auto published = docs("article");
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0]["title"], "new");
    EXPECT_FALSE(published[0].contains("summary"));
}

// Many callers at once on one draft (copies whose leases overlap): exactly one applies it.
TEST_F(WorkflowFlip, RacedPublishAppliesOnce) {
    constexpr int kCallers = 8;
    insert("drafts", draft(kId, "raced"));
    std::latch start(kCallers);
    std::atomic<int> applied{0}, failed{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            api::ApiSession s{&svc_, std::nullopt};
            start.arrive_and_wait();
            auto r = api::workflow::Publish(s, "article", kId);
            if (!r) ++failed;
            else if (*r) ++applied;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(applied.load(), 1);
    EXPECT_EQ(docs("article").size(), 1u);
    EXPECT_TRUE(docs("drafts").empty());
}

// A publish under way holds the draft's content; one whose caller vanished is taken over
// once its claim is old, and a claim of content saved over since holds nothing.
TEST_F(WorkflowFlip, ClaimsOfOtherCallers) {
    struct Case {
        const char* name;
        const char* rev;  // the content the earlier caller claimed
        int64_t agoMillis;
        bool wantApplied;
    };
    const std::vector<Case> cases = {
        {"a publish under way now is left alone", kRev, 0, false},
        {"a publish begun ten minutes ago is taken over", kRev, 600'000, true},
        {"a claim of earlier content holds nothing", "65b0000000000000000000e0", 0, true},
    };
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        insert("drafts", draft(kId, "claimed"));
        insert("draft_claims",
               fmt::format(R"({{"_id":"article:{}:{}","at":{{"$date":{}}}}})", kId, c.rev, now - c.agoMillis));
        auto r = api::workflow::Publish(session_, "article", kId);
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(*r, c.wantApplied);
        EXPECT_EQ(docs("article").size(), c.wantApplied ? 1u : 0u);
        EXPECT_EQ(docs("drafts").size(), c.wantApplied ? 0u : 1u);
        mongo::BsonPtr all(bson_new());
        for (const char* name : {"drafts", "article", "draft_claims"}) {
            auto coll = mongo_.GetCollection(name);
            ASSERT_TRUE(coll);
            mongoc_collection_delete_many(coll->get(), all.get(), nullptr, nullptr, nullptr);
        }
    }
}

// Taking back: the public record becomes the draft (an editor's pending draft stays instead),
// the unpublishAt it ran goes, and a second call finds nothing public.
TEST_F(WorkflowFlip, UnpublishAppliesOnce) {
    insert("article", R"({"_id":{"$oid":")" + std::string(kId) + R"("},"title":"live"})");
    insert("article", R"({"_id":{"$oid":")" + std::string(kOther) + R"("},"title":"live too"})");
    insert("drafts", draft(kOther, "pending", R"(,"unpublishAt":{"$date":1700000000000})"));
    insert("drafts",
           R"({"_id":{"$oid":")" + std::string(kId) +
               R"("},"resource":"article","unpublishAt":{"$date":1700000000000},"updatedAt":{"$date":1},"by":"ed"})");
    for (const char* id : {kId, kOther}) {
        auto r = api::workflow::Unpublish(session_, "article", id);
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_TRUE(*r) << id;
        auto again = api::workflow::Unpublish(session_, "article", id);
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again) << id;
    }
    EXPECT_TRUE(docs("article").empty());
    std::map<std::string, ordered_json> byId;
    for (auto& d : docs("drafts")) byId[d["_id"]["$oid"]] = d;
    ASSERT_EQ(byId.size(), 2u);
    EXPECT_EQ(byId[kId]["record"]["title"], "live");
    EXPECT_EQ(byId[kOther]["record"]["title"], "pending");
    for (auto& [id, d] : byId) EXPECT_FALSE(d.contains("unpublishAt")) << id;
}

// The due query: both kinds of time, earliest first, bounded; a publishAt without a record
// and times still to come are not due; a flip clears the time it ran.
TEST_F(WorkflowFlip, DueBefore) {
    insert("drafts", draft(kId, "p", R"(,"publishAt":{"$date":1700000002000},"unpublishAt":{"$date":1700000005000})"));
    insert("drafts",
           R"({"_id":{"$oid":")" + std::string(kOther) +
               R"("},"resource":"banner","unpublishAt":{"$date":1700000001000},"updatedAt":{"$date":1},"by":"ed"})");
    insert("drafts", draft("65b000000000000000000003", "later", R"(,"publishAt":{"$date":1900000000000})"));
    insert(
        "drafts",
        R"({"_id":{"$oid":"65b000000000000000000004"},"resource":"article","publishAt":{"$date":1},"updatedAt":{"$date":1},"by":"ed"})");
    const model::Time now = model::Time::FromUnixMillis(1700000010000);

    auto due = api::workflow::DueBefore(session_, now, 10);
    ASSERT_TRUE(due) << due.error().Text();
    ASSERT_EQ(due->size(), 3u);
    EXPECT_EQ((*due)[0].resource, "banner");
    EXPECT_EQ((*due)[0].id, kOther);
    EXPECT_EQ((*due)[0].action, Due::Action::Unpublish);
    EXPECT_EQ((*due)[0].at.UnixMillis(), 1700000001000);
    EXPECT_EQ((*due)[1].id, kId);
    EXPECT_EQ((*due)[1].action, Due::Action::Publish);
    EXPECT_EQ((*due)[2].id, kId);
    EXPECT_EQ((*due)[2].action, Due::Action::Unpublish);
    auto two = api::workflow::DueBefore(session_, now, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);

    // Run in order: each flip removes its own entry.
    for (const Due& d : *due) {
        auto r = d.action == Due::Action::Publish ? api::workflow::Publish(session_, d.resource, d.id)
                                                  : api::workflow::Unpublish(session_, d.resource, d.id);
        ASSERT_TRUE(r) << r.error().Text();
    }
    auto after = api::workflow::DueBefore(session_, now, 10);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
    // The article was published and taken back: a draft again, with no schedule.
    std::map<std::string, ordered_json> byId;
    for (auto& d : docs("drafts")) byId[d["_id"]["$oid"]] = d;
    EXPECT_EQ(byId.count(kOther), 0u);
    ASSERT_EQ(byId.count(kId), 1u);
    EXPECT_EQ(byId[kId]["record"]["title"], "p");
    EXPECT_FALSE(byId[kId].contains("publishAt"));
    EXPECT_FALSE(byId[kId].contains("unpublishAt"));
}

// An unknown resource is an error, not a silent no-op.
TEST_F(WorkflowFlip, UnknownResource) {
    EXPECT_FALSE(api::workflow::Publish(session_, "page", kId));
    EXPECT_FALSE(api::workflow::Unpublish(session_, "page", kId));
}

}  // namespace
}  // namespace wren::testing
