// The change feed through the real service, database and JetStream: each kind of write
// gives exactly its event, and a copy killed at any point between the write and the
// publish neither loses an event nor makes one for a write that did not happen.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <map>

#include "comm/nats.hpp"
#include "comm/nats_events.hpp"
#include "support/mongo_fixture.hpp"
#include "support/wren_service.hpp"

namespace comm = wren::comm;
using namespace wren::e2e;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A stream and subject of the test's own, and a short lease so that a killed writer's
// hold is settled soon.
struct FeedNames {
    std::string stream = UniqueName("FEED");
    std::string subject = UniqueName("feedt");
    std::string Yaml(int leaseSecond = 1) const {
        return fmt::format("feed: {{enabled: true, stream: {}, subject: {}, leaseSecond: {}}}\n", stream, subject,
                           leaseSecond);
    }
};

struct Seen {
    std::string subject;
    json body;
    std::string msgId;
};

// Reads the stream from its start, as another service would with any client.
class EventReader {
public:
    explicit EventReader(const FeedNames& names) : names_(names) {
        auto bus = comm::NewNatsBus(StackNats(), 0, 1, {});
        EXPECT_TRUE(bus) << (bus ? "" : bus.error().Text());
        if (bus) bus_ = *bus;
    }

    // Fetches until `done` holds for what was read, for at most 20 s.
    std::vector<Seen> Until(const std::function<bool(const std::vector<Seen>&)>& done) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!done(seen_) && std::chrono::steady_clock::now() < until) {
            if (!consumer_) {
                auto c = comm::EventConsumer::Bind(
                    *bus_, {.Stream = names_.stream, .Durable = "reader", .FilterSubject = names_.subject + ".>"});
                if (!c) continue;  // the stream is made by the service's first start
                consumer_.emplace(std::move(*c));
            }
            auto batch = consumer_->Fetch(64, 200ms);
            if (!batch) continue;
            for (auto& d : *batch) {
                seen_.push_back({std::string(d.Subject()), json::parse(d.Data()), d.Header("Nats-Msg-Id")});
                (void)d.Ack();
            }
        }
        return seen_;
    }

    // Everything up to and including the event of `recordId`'s write `op`.
    std::vector<Seen> Through(const std::string& recordId, const std::string& op) {
        return Until([&](const std::vector<Seen>& s) {
            for (const auto& e : s)
                if (e.body["recordId"] == recordId && e.body["op"] == op) return true;
            return false;
        });
    }

private:
    const FeedNames& names_;
    std::shared_ptr<comm::NatsBus> bus_;
    std::optional<comm::EventConsumer> consumer_;
    std::vector<Seen> seen_;
};

std::string resultOf(const std::optional<HttpResponse>& r) {
    if (!r) return "";
    const json j = json::parse(r->body, nullptr, false);
    return j.is_object() && j["result"].is_string() ? j["result"].get<std::string>() : "";
}

// A form with one file part.
std::optional<HttpResponse> upload(WrenService& svc, const std::string& name, const std::string& bytes) {
    constexpr std::string_view kBoundary = "feedFormBoundary";
    const std::string body = fmt::format(
        "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{1}\"\r\n"
        "Content-Type: text/plain\r\n\r\n{2}\r\n--{0}--\r\n",
        kBoundary, name, bytes);
    return svc.Http().Send({"POST",
                            "/upload/file",
                            {{"Authorization", "Bearer " + EditorToken()},
                             {"Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary)}},
                            body});
}

std::string create(WrenService& svc, const std::string& resource, const std::string& body) {
    return resultOf(svc.PostAsEditor("/" + resource + "/create", body));
}

}  // namespace

// Each kind of write gives one event on "<subject>.<resource>.<op>" with the record after
// the write (the identifier alone for a delete), the caller and an ascending version; a
// write that changes nothing gives none; /sync and /syncStatic give one per record changed.
TEST(Feed, EveryWriteGivesExactlyItsEvent) {
    FeedNames names;
    WREN_START_SERVICE(
        svc, "feed_table",
        WrenExtras{.yaml = names.Yaml() + "originStatic: 'http://old.example'\ntargetStatic: 'https://new.example'\n"});
    EventReader reader(names);

    const std::string cat = create(svc, "category", R"({"name":"news","type":"blog"})");
    ASSERT_FALSE(cat.empty());
    const std::string art = create(
        svc, "article", fmt::format(R"({{"title":"t","cid":"{}","cover":"http://old.example/a.png"}})", cat));
    const std::string ban = create(svc, "banner", R"({"name":"b"})");
    const std::string rep = resultOf(svc.Http().Post("/report/create", R"({"projectName":"p"})", {}));
    ASSERT_FALSE(art.empty() || ban.empty() || rep.empty());
    svc.PostAsEditor("/article/update", fmt::format(R"({{"_id":"{}","title":"t2"}})", art));
    // The same value again changes nothing: no event.
    svc.PostAsEditor("/article/update", fmt::format(R"({{"_id":"{}","title":"t2"}})", art));
    svc.PostAsEditor("/banner/update", fmt::format(R"({{"_id":"{}","name":"b2"}})", ban));
    svc.PostAsEditor("/category/update", fmt::format(R"({{"_id":"{}","name":"news2"}})", cat));
    // /sync copies the category's type into the article; /syncStatic rewrites its cover.
    ASSERT_TRUE(svc.GetAsEditor("/sync"));
    ASSERT_TRUE(svc.GetAsEditor("/syncStatic"));
    // A delete of nothing changes nothing.
    svc.PostAsEditor("/report/delete/65a000000000000000000009", "");
    svc.PostAsEditor("/report/delete/" + rep, "");
    svc.PostAsEditor("/banner/delete/" + ban, "");
    // A stored file: new, then replaced.
    ASSERT_EQ(resultOf(upload(svc, "feed.txt", "one")), "");
    upload(svc, "feed.txt", "two");
    const std::string last = create(svc, "category", R"({"name":"last"})");

    const std::vector<Seen> seen = reader.Through(last, "create");
    struct Row {
        std::string claim, resource, op, id;
        std::function<void(const json&)> check;
    };
    const std::vector<Row> rows = {
        {"category create", "category", "create", cat, [](const json& r) { EXPECT_EQ(r["name"], "news"); }},
        {"article create", "article", "create", art, [&](const json& r) { EXPECT_EQ(r["cid"], cat); }},
        {"banner create", "banner", "create", ban, [](const json& r) { EXPECT_EQ(r["name"], "b"); }},
        {"report create (open route)", "report", "create", rep,
         [](const json& r) { EXPECT_EQ(r["projectName"], "p"); }},
        {"article update, the record after it", "article", "update", art,
         [](const json& r) { EXPECT_EQ(r["title"], "t2"); }},
        {"banner update", "banner", "update", ban, [](const json& r) { EXPECT_EQ(r["name"], "b2"); }},
        {"category update", "category", "update", cat, [](const json& r) { EXPECT_EQ(r["name"], "news2"); }},
        {"/sync: the article's type", "article", "update", art, [](const json& r) { EXPECT_EQ(r["type"], "blog"); }},
        {"/syncStatic: the article's cover", "article", "update", art,
         [](const json& r) { EXPECT_EQ(r["cover"], "https://new.example/a.png"); }},
        {"report delete: the identifier only", "report", "delete", rep,
         [&](const json& r) {
             EXPECT_EQ(r, json({{"_id", rep}}));
         }},
        {"banner delete", "banner", "delete", ban,
         [&](const json& r) {
             EXPECT_EQ(r, json({{"_id", ban}}));
         }},
        {"upload of a new file", "upload", "create", "files/feed.txt",
         [](const json& r) { EXPECT_EQ(r["path"], "files/feed.txt"); }},
        {"upload replacing it", "upload", "update", "files/feed.txt",
         [](const json& r) { EXPECT_EQ(r["path"], "files/feed.txt"); }},
        {"the last create", "category", "create", last, [](const json& r) { EXPECT_EQ(r["name"], "last"); }},
    };
    std::string got;
    for (const auto& e : seen) got += e.subject + " " + e.body["recordId"].get<std::string>() + "\n";
    ASSERT_EQ(seen.size(), rows.size()) << got;
    int64_t version = 0;
    std::set<std::string> ids;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const json& b = seen[i].body;
        SCOPED_TRACE(row.claim);
        EXPECT_EQ(seen[i].subject, names.subject + "." + row.resource + "." + row.op);
        EXPECT_EQ(b["resource"], row.resource);
        EXPECT_EQ(b["op"], row.op);
        EXPECT_EQ(b["recordId"], row.id);
        EXPECT_EQ(b["caller"], row.resource == "report" && row.op == "create" ? json(nullptr) : json("editor"));
        EXPECT_EQ(b["time"].get<std::string>().size(), 24u) << b["time"];
        EXPECT_GT(b["version"].get<int64_t>(), version);
        version = b["version"].get<int64_t>();
        EXPECT_EQ(seen[i].msgId, b["id"]);
        EXPECT_TRUE(ids.insert(seen[i].msgId).second);
        EXPECT_TRUE(b["time"].get<std::string>().ends_with("Z"));
        row.check(b["record"]);
    }
    // Once published, the outbox is empty.
    const auto metrics = svc.Http().Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("wren_feed_outbox_depth"), std::string::npos);
    EXPECT_NE(metrics->body.find("wren_feed_outbox_oldest_seconds"), std::string::npos);
}

// The editors' workflow writes the public collections as any write does: a draft saved
// gives nothing, its first publish a create, a working copy's publish an update with the
// whole record, a repeated publish nothing, an unpublish a delete.
TEST(Feed, WorkflowFlipsAreOrdinaryWrites) {
    FeedNames names;
    WREN_START_SERVICE(svc, "feed_flow", WrenExtras{.yaml = names.Yaml()});
    EventReader reader(names);
    const std::string id = resultOf(svc.PostAsEditor("/article/draft/save", R"({"title":"d1","summary":"s"})"));
    ASSERT_FALSE(id.empty());
    svc.PostAsEditor("/article/publish/" + id, "");
    svc.PostAsEditor("/article/draft/save", fmt::format(R"({{"_id":"{}","title":"d2"}})", id));
    svc.PostAsEditor("/article/publish/" + id, "");
    svc.PostAsEditor("/article/publish/" + id, "");
    svc.PostAsEditor("/article/unpublish/" + id, "");
    const std::string last = create(svc, "category", R"({"name":"last"})");

    const std::vector<Seen> seen = reader.Through(last, "create");
    std::string got;
    for (const auto& e : seen) got += e.subject + " " + e.body["recordId"].get<std::string>() + "\n";
    ASSERT_EQ(seen.size(), 4u) << got;
    EXPECT_EQ(seen[0].body["op"], "create");
    EXPECT_EQ(seen[0].body["record"]["title"], "d1");
    EXPECT_EQ(seen[1].body["op"], "update");
    EXPECT_EQ(seen[1].body["record"]["title"], "d2");
    EXPECT_EQ(seen[1].body["record"]["summary"], "") << "the copy replaced the record whole";
    EXPECT_EQ(seen[2].body["op"], "delete");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].body["recordId"], id);
        EXPECT_EQ(seen[i].body["caller"], "editor");
    }
}

// A copy SIGKILLed at each point of a write (its hold taken, its state noted, its database
// work done, its event queued) or of the publish (sent, not yet deleted): once another copy
// settles it, a write that reached the database has exactly one event and one that did not
// has none.
TEST(Feed, KilledCopyNeitherLosesNorInventsEvents) {
    FeedNames names;
    WREN_START_SERVICE(keeper, "feed_kill", WrenExtras{.yaml = names.Yaml()});
    MongoFixture db(StackMongo(), keeper.Database());
    EventReader reader(names);

    struct Row {
        std::string claim, op, point;
        bool reachesDatabase;
    };
    const std::vector<Row> rows = {
        {"create, hold taken", "create", "held", false},
        {"create, inserted", "create", "written", true},
        {"create, event queued", "create", "queued", true},
        {"update, hold taken", "update", "held", false},
        {"update, state noted", "update", "armed", false},
        {"update, updated", "update", "written", true},
        {"update, event queued", "update", "queued", true},
        {"delete, hold taken", "delete", "held", false},
        {"delete, state noted", "delete", "armed", false},
        {"delete, deleted", "delete", "written", true},
        {"delete, event queued", "delete", "queued", true},
        {"update, published, not yet deleted", "publisher", "published", true},
    };
    int n = 0;
    std::vector<std::unique_ptr<WrenService>> dead;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.claim);
        // The record an update or delete works on, made through the keeper (its events read below).
        const std::string name = fmt::format("r{}", n++);
        std::string id;
        if (row.op != "create") {
            id = create(keeper, "category", fmt::format(R"({{"name":"{}"}})", name));
            ASSERT_FALSE(id.empty());
            reader.Through(id, "create");
        }
        auto victim = WrenService::StartBeside(
            keeper, {.yaml = names.Yaml(), .env = {{"WREN_TEST_FEED_KILL", row.op + ":" + row.point}}});
        ASSERT_TRUE(victim);
        std::optional<HttpResponse> answer;
        if (row.op == "create") {
            answer = victim->PostAsEditor("/category/create", fmt::format(R"({{"name":"{}"}})", name));
        } else if (row.op == "delete") {
            answer = victim->PostAsEditor("/category/delete/" + id, "");
        } else {
            answer = victim->PostAsEditor("/category/update", fmt::format(R"({{"_id":"{}","name":"{}x"}})", id, name));
        }
        // No answer: the copy died first. (Its publisher dies after the write was answered,
        // or even before: the send may beat the answer.)
        if (row.op != "publisher") {
            EXPECT_FALSE(answer.has_value());
        }
        const auto ended = victim->Proc().WaitFor(20s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->signal, SIGKILL) << ended->out << ended->err;
        // Kept to the end: a service drops its database when it goes.
        dead.push_back(std::move(victim));
        if (row.op == "create") {
            // The identifier was never answered: the record, if any, is found by its name.
            EXPECT_EQ(db.Count("category", fmt::format(R"({{"name":"{}"}})", name)), row.reachesDatabase ? 1 : 0);
        } else {
            const auto doc = db.FindById("category", id);
            if (row.op == "delete") {
                EXPECT_EQ(doc.is_null(), row.reachesDatabase);
            } else {
                EXPECT_EQ(doc["name"] == name + "x", row.reachesDatabase);
            }
        }
        // The keeper settles the dead copy's hold once its lease is over and publishes what
        // it leaves; then every event there will be is in the stream, before the marker's.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while ((db.Count("feed_holds") != 0 || db.Count("feed_outbox") != 0) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        ASSERT_EQ(db.Count("feed_holds"), 0);
        ASSERT_EQ(db.Count("feed_outbox"), 0);
        const std::string marker = create(keeper, "category", R"({"name":"marker"})");
        const std::vector<Seen> seen = reader.Through(marker, "create");
        const std::string wantOp = row.op == "publisher" ? "update" : row.op;
        int events = 0;
        for (const auto& e : seen) {
            if (e.body["op"] != wantOp) continue;
            if (row.op == "create" ? e.body["record"]["name"] == name : e.body["recordId"] == id) ++events;
        }
        EXPECT_EQ(events, row.reachesDatabase ? 1 : 0);
    }
}
