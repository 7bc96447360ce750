// The maintenance endpoints through the real service and database: the probe, the type
// synchronisation and the static address rewrite, with their tokens.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../support/temp_dir.hpp"
#include "support/answers.hpp"
#include "support/holding_proxy.hpp"
#include "support/mongo_fixture.hpp"
#include "support/wren_service.hpp"

using namespace wren::e2e;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kOld = "http://old.example/static";
constexpr const char* kNew = "https://cdn.example/s";
const std::string kAddresses = fmt::format("originStatic: '{}'\ntargetStatic: '{}'\n", kOld, kNew);

constexpr const char* kCat = "65a000000000000000000001";
constexpr const char* kUntypedCat = "65a000000000000000000002";
constexpr const char* kA1 = "65b000000000000000000001";
constexpr const char* kA2 = "65b000000000000000000002";
constexpr const char* kA3 = "65b000000000000000000003";
constexpr const char* kBanner = "65c000000000000000000001";

std::string stored(MongoFixture& db, const char* collection, const char* id, const char* key) {
    const auto doc = db.FindById(collection, id);
    return doc.contains(key) ? doc[key].get<std::string>() : "<none>";
}

// Articles with old addresses: several in one body, one cover without any.
void seedAddresses(MongoFixture& db) {
    db.Insert("article",
              {fmt::format(R"({{"_id":{{"$oid":"{}"}},"title":"t1","cover":"{}/a.png",)"
                           R"("content":"<img src=\"{}/1.png\"> and {}/2.png, {}/3.png"}})",
                           kA1, kOld, kOld, kOld, kOld),
               fmt::format(R"({{"_id":{{"$oid":"{}"}},"title":"t2","cover":"/local/b.png","content":"plain"}})", kA2)});
    db.Insert("banner", {fmt::format(R"({{"_id":{{"$oid":"{}"}},"cover":"{}/banner.png"}})", kBanner, kOld)});
    db.Insert("category", {fmt::format(R"({{"_id":{{"$oid":"{}"}},"name":"c","cover":"{}/cat.png"}})", kCat, kOld)});
}

}  // namespace

// The probe answers status 200 with an empty body and writes "true" and "1234" to standard error.
TEST(Maintenance, Probe) {
    WREN_START_SERVICE(svc, "mnt_probe");
    const auto r = svc.Http().Get("/printr");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    EXPECT_NE(svc.Stderr().find("true\n1234\n"), std::string::npos) << svc.Stderr();
}

// The type synchronisation copies a category's type into its articles only where a
// category with a non-empty type exists, and answers the articles as loaded.
TEST(Maintenance, SyncType) {
    WREN_START_SERVICE(svc, "mnt_sync", WrenExtras{.yaml = "access: {openMaintenance: true}\n"});
    MongoFixture db(svc.MongoUrl(), svc.Database());

    // No articles: count 0, empty list.
    const json none = Envelope(svc.Http().Get("/sync"));
    EXPECT_EQ(none["result"], json::array()) << none.dump();
    EXPECT_TRUE(svc.WaitForStdout("sync type articles => 0\n", 2s)) << svc.Stdout();

    db.Insert("category", {fmt::format(R"({{"_id":{{"$oid":"{}"}},"name":"c","type":"news"}})", kCat),
                           fmt::format(R"({{"_id":{{"$oid":"{}"}},"name":"u"}})", kUntypedCat)});
    db.Insert("article",
              {fmt::format(R"({{"_id":{{"$oid":"{}"}},"cid":{{"$oid":"{}"}},"type":"old"}})", kA1, kCat),
               fmt::format(R"({{"_id":{{"$oid":"{}"}},"cid":{{"$oid":"{}"}},"type":"keep1"}})", kA2,
                           "65a0000000000000000000ff"),
               fmt::format(R"({{"_id":{{"$oid":"{}"}},"cid":{{"$oid":"{}"}},"type":"keep2"}})", kA3, kUntypedCat)});
    const json j = Envelope(svc.Http().Get("/sync"));
    ASSERT_EQ(j["errorNo"], 200) << j.dump();
    ASSERT_EQ(j["result"].size(), 3u);
    EXPECT_TRUE(svc.WaitForStdout("sync type articles => 3\n", 2s)) << svc.Stdout();
    for (const auto& item : j["result"]) {
        EXPECT_EQ(item["type"], "");  // not loaded
        EXPECT_EQ(item["cid"].get<std::string>().size(), 24u);
    }
    struct Row {
        const char* claim;
        const char* id;
        const char* wantType;
    };
    for (const Row& r : {Row{"category with a type", kA1, "news"}, Row{"no such category", kA2, "keep1"},
                         Row{"category with empty type", kA3, "keep2"}}) {
        EXPECT_EQ(stored(db, "article", r.id, "type"), r.wantType) << r.claim;
    }
}

// The address rewrite replaces every occurrence in covers and bodies of all three kinds,
// answers the articles as they were, and a second run changes nothing.
TEST(Maintenance, SyncStaticRewritesAllKinds) {
    WREN_START_SERVICE(svc, "mnt_static", WrenExtras{.yaml = kAddresses});
    MongoFixture db(svc.MongoUrl(), svc.Database());
    seedAddresses(db);

    const json j = Envelope(svc.GetAsEditor("/syncStatic"));
    ASSERT_EQ(j["errorNo"], 200) << j.dump();
    ASSERT_EQ(j["result"].size(), 2u);
    // The answer shows the values before the run.
    EXPECT_EQ(j["result"][0]["_id"], kA1);
    EXPECT_EQ(j["result"][0]["cover"], fmt::format("{}/a.png", kOld));
    EXPECT_EQ(j["result"][0]["title"], "");  // not loaded

    const std::string body = fmt::format("<img src=\"{}/1.png\"> and {}/2.png, {}/3.png", kNew, kNew, kNew);
    struct Row {
        const char* claim;
        const char *collection, *id, *key;
        std::string want;
    };
    const Row rows[] = {
        {"every occurrence in a body", "article", kA1, "content", body},
        {"cover", "article", kA1, "cover", fmt::format("{}/a.png", kNew)},
        {"untouched cover written back", "article", kA2, "cover", "/local/b.png"},
        {"fields not loaded kept", "article", kA2, "title", "t2"},
        {"banner cover", "banner", kBanner, "cover", fmt::format("{}/banner.png", kNew)},
        {"category cover", "category", kCat, "cover", fmt::format("{}/cat.png", kNew)},
    };
    for (const Row& r : rows) EXPECT_EQ(stored(db, r.collection, r.id, r.key), r.want) << r.claim;
    EXPECT_TRUE(svc.WaitForStdout("sync static articles => 2\n", 2s)) << svc.Stdout();
    EXPECT_TRUE(svc.WaitForStdout(fmt::format("category cover => {}/cat.png\n", kOld), 2s)) << svc.Stdout();

    // A second run finds nothing left to replace.
    const json again = Envelope(svc.GetAsEditor("/syncStatic"));
    EXPECT_EQ(again["result"][0]["content"], body);
    for (const Row& r : rows) EXPECT_EQ(stored(db, r.collection, r.id, r.key), r.want) << "second run: " << r.claim;
}

// An edit made between the rewrite's load and its write is kept; the next run rewrites it.
// The rewrite's first write (the first command naming the new address) is held at a proxy
// in front of the database, so the edit lands between the load and the writes.
TEST(Maintenance, SyncStaticKeepsEditMadeAfterLoad) {
    WREN_REQUIRE_STACK();
    const std::string stack = StackMongo();
    const auto proxy = HoldingProxy::Start(static_cast<uint16_t>(std::stoi(stack.substr(stack.rfind(':') + 1))), kNew);
    ASSERT_TRUE(proxy);
    WREN_START_SERVICE(
        svc, "mnt_race",
        WrenExtras{.yaml = kAddresses, .mongoServer = "mongodb://127.0.0.1:" + std::to_string(proxy->Port())});
    MongoFixture db(svc.MongoUrl(), svc.Database());
    seedAddresses(db);

    auto answer = std::async(std::launch::async, [&] {
        HttpClient client("127.0.0.1", svc.Port());
        return client.Send({"GET", "/syncStatic", {{"Authorization", "Bearer " + EditorToken()}}, {}});
    });
    ASSERT_TRUE(svc.WaitForStdout("sync static articles => 2\n", 10s)) << svc.Stdout();
    ASSERT_TRUE(proxy->WaitHeld(10s));
    // An editor changes the body of the first article while the rewrite waits.
    const std::string edited = fmt::format("edited, still {}/x.png", kOld);
    const json u = Envelope(svc.PostAsEditor("/article/update", json{{"_id", kA1}, {"content", edited}}.dump()));
    ASSERT_EQ(u["result"]["ModifiedCount"], 1) << u.dump();
    proxy->Release();

    const json j = Envelope(answer.get());
    EXPECT_EQ(j["result"][0]["content"].get<std::string>().find("edited"), std::string::npos);  // as loaded
    EXPECT_EQ(stored(db, "article", kA1, "content"), edited);
    EXPECT_EQ(stored(db, "article", kA1, "cover"), fmt::format("{}/a.png", kOld));  // the whole record waits
    EXPECT_EQ(stored(db, "banner", kBanner, "cover"), fmt::format("{}/banner.png", kNew));

    Envelope(svc.GetAsEditor("/syncStatic"));
    EXPECT_EQ(stored(db, "article", kA1, "content"), fmt::format("edited, still {}/x.png", kNew));
    EXPECT_EQ(stored(db, "article", kA1, "cover"), fmt::format("{}/a.png", kNew));
}

// A blank address is refused, naming the setting, and nothing changes.
TEST(Maintenance, SyncStaticRefusesBlankAddress) {
    struct Case {
        const char* claim;
        std::string yaml, wantDesc;
    };
    const Case cases[] = {
        {"no addresses", "", "originStatic is not set: the static address rewrite changed nothing"},
        {"blank target", fmt::format("originStatic: '{}'\ntargetStatic: '  '\n", kOld),
         "targetStatic is not set: the static address rewrite changed nothing"},
    };
    for (const Case& c : cases) {
        WREN_START_SERVICE(svc, "mnt_blank", WrenExtras{.yaml = c.yaml});
        MongoFixture db(svc.MongoUrl(), svc.Database());
        seedAddresses(db);
        const json j = Envelope(svc.GetAsEditor("/syncStatic"));
        EXPECT_EQ(j["errorNo"], 500) << c.claim;
        EXPECT_EQ(j["errorDesc"], c.wantDesc) << c.claim;
        EXPECT_EQ(stored(db, "article", kA1, "cover"), fmt::format("{}/a.png", kOld)) << c.claim;
        EXPECT_EQ(stored(db, "category", kCat, "cover"), fmt::format("{}/cat.png", kOld)) << c.claim;
    }
}

// The bulk rewrites take an editor's token unless re-opened; the probe never does.
TEST(Maintenance, Tokens) {
    WREN_START_SERVICE(closed, "mnt_closed", WrenExtras{.yaml = kAddresses});
    WREN_START_SERVICE(open, "mnt_open", WrenExtras{.yaml = kAddresses + "access: {openMaintenance: true}\n"});
    struct Case {
        WrenService* svc;
        const char* target;
        int wantErrorNo;
    };
    const Case cases[] = {
        {&closed, "/sync", 401},
        {&closed, "/syncStatic", 401},
        {&open, "/sync", 200},
        {&open, "/syncStatic", 200},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Envelope(c.svc->Http().Get(c.target))["errorNo"], c.wantErrorNo) << c.target;
    }
    EXPECT_EQ(Envelope(closed.GetAsEditor("/sync"))["errorNo"], 200);
    EXPECT_EQ(closed.Http().Get("/printr")->status, 200);
}
