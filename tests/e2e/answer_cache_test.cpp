// Conditional GETs and the answer cache through the real service, database and Redis.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/conditional.hpp"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "../support/scripted_redis.hpp"
#include "bus_servers.hpp"
#include "comm/redis_client.hpp"
#include "support/answers.hpp"
#include "support/holding_proxy.hpp"
#include "support/http_client.hpp"
#include "support/mongo_fixture.hpp"
#include "support/wren_service.hpp"

using namespace wren::e2e;
using nlohmann::json;

namespace {

std::optional<HttpResponse> getIfNoneMatch(WrenService& svc, const std::string& target, const std::string& tag) {
    return svc.Http().Send({"GET", target, {{"If-None-Match", tag}}, {}});
}

std::string categoryBody(const std::string& name, int sort) {
    return fmt::format(R"({{"name":"{}","subName":"s","type":"t","sort":{}}})", name, sort);
}

const WrenExtras kCacheOn{.yaml = "cache: {enabled: true}\n"};

// A sample of the service's metrics; -1 when the series is absent.
double metric(WrenService& svc, const std::string& name) {
    auto r = svc.Http().Get("/metrics");
    if (!r) return -1;
    const std::string line = "\n" + name + " ";
    const size_t at = r->body.find(line);
    if (at == std::string::npos) return -1;
    return std::stod(r->body.substr(at + line.size()));
}

std::vector<std::string> titles(const json& answer) {
    std::vector<std::string> out;
    for (const auto& item : answer["result"]["list"]) out.push_back(item.value("title", item.value("name", "")));
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Reads `target` until one read is answered from the cache (a read that found Redis slow
// goes to the database instead); gives the answers' envelopes, all of which must agree.
std::vector<json> readUntilHit(WrenService& svc, const std::string& target) {
    std::vector<json> seen;
    const double before = metric(svc, "wren_cache_hits_total");
    for (int i = 0; i < 20 && metric(svc, "wren_cache_hits_total") == before; ++i)
        seen.push_back(Envelope(svc.Http().Get(target)));
    EXPECT_GT(metric(svc, "wren_cache_hits_total"), before) << target;
    return seen;
}

// The same, for a copy that may still be sending reads to the database for a while (after
// Redis trouble): polled, within a bound.
void pollUntilHit(WrenService& svc, const std::string& target, const std::string& name) {
    const double before = metric(svc, "wren_cache_hits_total");
    for (int i = 0; i < 200 && metric(svc, "wren_cache_hits_total") == before; ++i) {
        EXPECT_EQ(Envelope(svc.Http().Get(target))["result"]["name"], name);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_GT(metric(svc, "wren_cache_hits_total"), before) << target;
}

std::string search(const std::string& key) { return "/article/search?" + QueryParam({{"key", key}}); }

}  // namespace

// Every JSON read answer carries a strong tag and "no-cache"; the current tag gives 304 with
// no body; a write changes the tag; failure envelopes are tagged too, writes are not.
TEST(ConditionalGet, TagsAnswersAndAnswers304) {
    WREN_START_SERVICE(svc, "cond_get");
    const json made = Envelope(svc.PostAsEditor("/category/create", categoryBody("one", 1)));
    ASSERT_EQ(made["errorNo"], 200) << made.dump();
    EXPECT_FALSE(svc.PostAsEditor("/category/create", categoryBody("two", 2))->HasHeader("etag"));

    auto first = svc.Http().Get("/category/list");
    ASSERT_TRUE(first);
    const std::string tag = first->Header("etag");
    EXPECT_EQ(tag, wren::api::EntityTag(first->body));
    EXPECT_EQ(first->Header("cache-control"), "no-cache");

    auto same = getIfNoneMatch(svc, "/category/list", tag);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 304);
    EXPECT_TRUE(same->body.empty());
    EXPECT_EQ(same->Header("etag"), tag);
    EXPECT_EQ(same->Header("cache-control"), "no-cache");
    EXPECT_FALSE(same->HasHeader("content-type"));
    // A list of tags, the weak form, and "*" match too; another tag does not.
    EXPECT_EQ(getIfNoneMatch(svc, "/category/list", "\"x\", W/" + tag)->status, 304);
    EXPECT_EQ(getIfNoneMatch(svc, "/category/list", "*")->status, 304);
    auto other = getIfNoneMatch(svc, "/category/list", "\"0000\"");
    EXPECT_EQ(other->status, 200);
    EXPECT_EQ(other->body, first->body);

    // The answer's bytes change with the content, and so does its tag.
    const std::string id = made["result"];
    ASSERT_EQ(Envelope(svc.PostAsEditor("/category/update",
                                        fmt::format(R"({{"_id":"{}","name":"renamed"}})", id)))["errorNo"],
              200);
    auto changed = getIfNoneMatch(svc, "/category/list", tag);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_NE(changed->Header("etag"), tag);
    EXPECT_NE(changed->body.find("renamed"), std::string::npos);

    // A failure envelope is a JSON read answer as well.
    auto missing = svc.Http().Get("/category/detail/65a000000000000000000009");
    EXPECT_EQ(missing->status, 200);
    EXPECT_EQ(missing->Header("etag"), wren::api::EntityTag(missing->body));
}

// Off by default: every read goes to the database, so a write made beside the service
// shows at once, and no cache series is exported.
TEST(AnswerCache, OffByDefault) {
    WREN_START_SERVICE(svc, "cache_off");
    MongoFixture db(svc.MongoUrl(), svc.Database());
    ASSERT_EQ(Envelope(svc.PostAsEditor("/category/create", categoryBody("one", 1)))["errorNo"], 200);
    EXPECT_EQ(Envelope(svc.Http().Get("/category/list"))["result"]["total"], 1);
    EXPECT_EQ(Envelope(svc.Http().Get("/category/list"))["result"]["total"], 1);
    db.Insert("category", {R"({"name":"beside","sort":2})"});
    EXPECT_EQ(Envelope(svc.Http().Get("/category/list"))["result"]["total"], 2);
    EXPECT_EQ(metric(svc, "wren_cache_hits_total"), -1);
}

// The claim across copies: a read through one copy that starts after the other copy answered
// a write never gets the content from before it. Each round first reads (and so caches)
// through the reader what the write will change, then writes through the other copy and reads
// again at once: list pages, search results, details and the category list.
TEST(AnswerCache, TwoCopiesNeverAnswerFromBeforeAWrite) {
    WREN_START_SERVICE(a, "cache_two", kCacheOn);
    auto bOwned = WrenService::StartBeside(a, kCacheOn);
    ASSERT_TRUE(bOwned);
    WrenService& b = *bOwned;
    const json cat = Envelope(a.PostAsEditor("/category/create", categoryBody("cat", 1)));
    const std::string cid = cat["result"];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Envelope(a.PostAsEditor("/article/create", fmt::format(R"({{"cid":"{}","title":"seed {}","sort":1}})",
                                                                         cid, i)))["errorNo"],
                  200);
    }
    const std::string page = "/article/list?page=1&size=3&" + QueryParam({{"cid", cid}});
    auto read = [](WrenService& svc, const std::string& target) { return Envelope(svc.Http().Get(target)); };
    // Twice: the second read is a hit when nothing changed in between.
    auto warm = [&](WrenService& svc, const std::vector<std::string>& targets) {
        for (const auto& t : targets) read(svc, t), read(svc, t);
    };

    std::string last;  // the article the last create made
    int total = 3;
    constexpr int kRounds = 24;
    for (int i = 0; i < kRounds; ++i) {
        WrenService& writer = i % 2 ? a : b;
        WrenService& reader = i % 2 ? b : a;
        const std::string title = fmt::format("round {}", i);
        switch (i % 4) {
            case 0: {  // a create shows on the first page (sort 0, newest) and in the search
                warm(reader, {page, search("round")});
                const json made = Envelope(writer.PostAsEditor(
                    "/article/create", fmt::format(R"({{"cid":"{}","title":"{}","sort":0}})", cid, title)));
                ASSERT_EQ(made["errorNo"], 200) << made.dump();
                last = made["result"];
                ++total;
                const json list = read(reader, page);
                EXPECT_EQ(titles(list).front(), title) << i;
                EXPECT_EQ(list["result"]["total"], total) << i;
                EXPECT_TRUE(contains(titles(read(reader, search("round"))), title)) << i;
                break;
            }
            case 1: {  // an update shows in the detail, the page and the search
                const std::string detail = "/article/detail/" + last;
                warm(reader, {detail, page, search(title)});
                ASSERT_EQ(Envelope(writer.PostAsEditor("/article/update", fmt::format(R"({{"_id":"{}","title":"{}"}})",
                                                                                      last, title)))["errorNo"],
                          200);
                EXPECT_EQ(read(reader, detail)["result"]["title"], title) << i;
                EXPECT_EQ(titles(read(reader, page)).front(), title) << i;
                EXPECT_EQ(titles(read(reader, search(title))), std::vector<std::string>{title}) << i;
                break;
            }
            case 2: {  // a delete leaves the detail, the page's total and the search
                const std::string detail = "/article/detail/" + last;
                const std::string before = fmt::format("round {}", i - 1);
                warm(reader, {detail, page, search(before)});
                ASSERT_EQ(Envelope(writer.PostAsEditor("/article/delete/" + last, ""))["errorNo"], 200);
                --total;
                EXPECT_EQ(read(reader, detail)["errorDesc"], "未找到该数据") << i;
                EXPECT_EQ(read(reader, page)["result"]["total"], total) << i;
                EXPECT_TRUE(titles(read(reader, search(before))).empty()) << i;
                break;
            }
            case 3: {  // a category update shows in the category list
                warm(reader, {"/category/list", "/category/detail/" + cid});
                ASSERT_EQ(Envelope(writer.PostAsEditor(
                              "/category/update", fmt::format(R"({{"_id":"{}","name":"{}"}})", cid, title)))["errorNo"],
                          200);
                EXPECT_EQ(titles(read(reader, "/category/list")), std::vector<std::string>{title}) << i;
                EXPECT_EQ(read(reader, "/category/detail/" + cid)["result"]["name"], title) << i;
                break;
            }
        }
        if (HasFailure()) break;
    }
    // The cache was in use: warming reads were answered from it (a read that found Redis slow
    // went to the database instead).
    EXPECT_GT(metric(a, "wren_cache_hits_total"), 0);
    EXPECT_GT(metric(b, "wren_cache_hits_total"), 0);
}

// The claim under concurrent reads: several connections to one copy (so on one I/O thread,
// sharing its pipelined version reads) read a detail while the other copy updates it over
// and over; a read sent after an update was answered never shows an older title.
TEST(AnswerCache, ConcurrentReadsNeverAnswerFromBeforeAWrite) {
    WREN_START_SERVICE(a, "cache_concurrent", kCacheOn);
    auto bOwned = WrenService::StartBeside(a, kCacheOn);
    ASSERT_TRUE(bOwned);
    WrenService& b = *bOwned;
    const std::string cid = Envelope(a.PostAsEditor("/category/create", categoryBody("cat", 1)))["result"];
    const json made = Envelope(
        b.PostAsEditor("/article/create", fmt::format(R"({{"cid":"{}","title":"v0","sort":1}})", cid)));
    ASSERT_EQ(made["errorNo"], 200) << made.dump();
    const std::string id = made["result"];
    const std::string detail = "/article/detail/" + id;

    std::atomic<int> answered{0};  // the last update whose answer came back
    std::atomic<bool> writing{true};
    constexpr int kReaders = 6;
    constexpr int kUpdates = 40;
    std::vector<std::thread> readers;
    std::atomic<int> stale{0}, failed{0}, reads{0};
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            HttpClient http("127.0.0.1", a.Port());
            while (writing.load()) {
                const int atLeast = answered.load();
                const auto got = http.Get(detail);
                reads.fetch_add(1);
                if (!got || got->status != 200) {
                    failed.fetch_add(1);
                    continue;
                }
                const std::string title = json::parse(got->body)["result"].value("title", "");
                if (!title.starts_with("v") || std::stoi(title.substr(1)) < atLeast) stale.fetch_add(1);
            }
        });
    }
    for (int i = 1; i <= kUpdates; ++i) {
        const json up = Envelope(
            b.PostAsEditor("/article/update", fmt::format(R"({{"_id":"{}","title":"v{}"}})", id, i)));
        EXPECT_EQ(up["errorNo"], 200) << up.dump();
        answered.store(i);
        // Let the readers fill the cache under this version before the next write.
        for (int seen = reads.load(); reads.load() < seen + 2 * kReaders;) std::this_thread::yield();
    }
    writing.store(false);
    for (auto& t : readers) t.join();
    EXPECT_EQ(stale.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(metric(a, "wren_cache_hits_total"), 0);
}

// A write made to the database beside the service shows once the time to live is over.
TEST(AnswerCache, TimeToLiveBoundsOutsideWrites) {
    WREN_START_SERVICE(svc, "cache_ttl", WrenExtras{.yaml = "cache: {enabled: true, ttlSecond: 1}\n"});
    MongoFixture db(svc.MongoUrl(), svc.Database());
    db.Insert("category", {R"({"name":"one","sort":1})"});
    for (const json& j : readUntilHit(svc, "/category/list")) EXPECT_EQ(j["result"]["total"], 1);
    db.Insert("category", {R"({"name":"beside","sort":2})"});
    const auto start = std::chrono::steady_clock::now();
    int total = 1;
    while (total == 1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        total = Envelope(svc.Http().Get("/category/list"))["result"]["total"];
        if (total == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(total, 2);
}

// The bytes held stay within cache.maxBytes: the least recently used answers are evicted,
// and every answer is still the right one.
TEST(AnswerCache, EvictsAtTheByteBound) {
    WREN_START_SERVICE(svc, "cache_bound", WrenExtras{.yaml = "cache: {enabled: true, maxBytes: 2000}\n"});
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
        const json made = Envelope(svc.PostAsEditor("/category/create", categoryBody(fmt::format("c{}", i), i)));
        ASSERT_EQ(made["errorNo"], 200);
        ids.push_back(made["result"]);
    }
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < ids.size(); ++i) {
            const json j = Envelope(svc.Http().Get("/category/detail/" + ids[i]));
            EXPECT_EQ(j["result"]["name"], fmt::format("c{}", i));
        }
    }
    EXPECT_GT(metric(svc, "wren_cache_evictions_total"), 0);
    const double held = metric(svc, "wren_cache_bytes");
    EXPECT_GT(held, 0);
    EXPECT_LE(held, 2000);
}

// A version taken is current for a short lease, so hits in a row do not each ask Redis:
// far fewer round trips than reads.
TEST(AnswerCache, HitsShareTheVersionTheyTook) {
    WREN_START_SERVICE(svc, "cache_lease", kCacheOn);
    const json made = Envelope(svc.PostAsEditor("/category/create", categoryBody("leased", 1)));
    ASSERT_EQ(made["errorNo"], 200);
    const std::string target = "/category/detail/" + made["result"].get<std::string>();
    readUntilHit(svc, target);
    const double trips = metric(svc, "wren_cache_redis_round_trips_total");
    const double hits = metric(svc, "wren_cache_hits_total");
    constexpr int kReads = 200;
    for (int i = 0; i < kReads; ++i) ASSERT_EQ(Envelope(svc.Http().Get(target))["result"]["name"], "leased");
    EXPECT_GE(metric(svc, "wren_cache_hits_total") - hits, kReads * 0.9);
    EXPECT_LT(metric(svc, "wren_cache_redis_round_trips_total") - trips, kReads / 2);
}

// Redis paused (slow) and then killed and started again, under reads through one copy and
// writes through another: no read fails or answers from before a write, writes succeed, and
// the cache is used again once Redis answers.
TEST(AnswerCache, RedisTroubleNeverMakesAnAnswerWrong) {
    WREN_REQUIRE_STACK();
    auto redis = LocalServer::Redis();
    ASSERT_TRUE(redis) << redis.error().Text();
    WrenExtras extras = kCacheOn;
    extras.env["REDIS"] = "127.0.0.1:" + std::to_string(redis->Port()) + "#0";
    WREN_START_SERVICE(a, "cache_fault", extras);
    auto bOwned = WrenService::StartBeside(a, extras);
    ASSERT_TRUE(bOwned);
    WrenService& b = *bOwned;
    const std::string id = Envelope(a.PostAsEditor("/category/create", categoryBody("start", 1)))["result"];
    const std::string detail = "/category/detail/" + id;
    auto nameAt = [&](WrenService& svc) { return Envelope(svc.Http().Get(detail))["result"]["name"]; };
    auto rename = [&](const std::string& name) {
        const json j = Envelope(
            a.PostAsEditor("/category/update", fmt::format(R"({{"_id":"{}","name":"{}"}})", id, name)));
        EXPECT_EQ(j["errorNo"], 200) << j.dump();
    };
    for (const json& j : readUntilHit(b, detail)) EXPECT_EQ(j["result"]["name"], "start");

    // Paused: every command waits, beyond the bound.
    redis->Proc().Signal(SIGSTOP);
    rename("paused");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(nameAt(b), "paused") << i;
    EXPECT_GE(metric(b, "wren_cache_bypasses_total"), 1);
    redis->Proc().Signal(SIGCONT);
    rename("resumed");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(nameAt(b), "resumed") << i;

    // Killed: connections are refused; then started again, empty.
    redis->Stop();
    rename("stopped");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(nameAt(b), "stopped") << i;
    ASSERT_TRUE(redis->Restart());
    rename("restarted");
    // Within a second of its last failure a copy does not connect again: reads keep going
    // to the database until then, and come from the cache after.
    const double hitsBefore = metric(b, "wren_cache_hits_total");
    const auto start = std::chrono::steady_clock::now();
    while (metric(b, "wren_cache_hits_total") == hitsBefore &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        EXPECT_EQ(nameAt(b), "restarted");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(metric(b, "wren_cache_hits_total"), hitsBefore);
    rename("after");
    EXPECT_EQ(nameAt(b), "after");
}

// A full Redis (maxmemory reached, noeviction) refuses INCR and SET but still answers GET
// and DEL. A write acknowledged through one copy is never followed by an older answer from
// the other; both say so in /readyz and /metrics, the writer in one log line; once Redis
// has room again, the cache is used again.
TEST(AnswerCache, FullRedisNeverMakesAnotherCopyAnswerFromBefore) {
    WREN_REQUIRE_STACK();
    auto redis = LocalServer::Redis(FreePort(), {"--maxmemory-policy", "noeviction"});
    ASSERT_TRUE(redis) << redis.error().Text();
    wren::comm::RedisClient admin({.Addr = "127.0.0.1:" + std::to_string(redis->Port())});
    WrenExtras extras = kCacheOn;
    extras.env["REDIS"] = "127.0.0.1:" + std::to_string(redis->Port()) + "#0";
    WREN_START_SERVICE(a, "cache_full", extras);
    auto bOwned = WrenService::StartBeside(a, extras);
    ASSERT_TRUE(bOwned);
    WrenService& b = *bOwned;
    const std::string id = Envelope(a.PostAsEditor("/category/create", categoryBody("start", 1)))["result"];
    const std::string detail = "/category/detail/" + id;
    auto nameAt = [&](WrenService& svc) { return Envelope(svc.Http().Get(detail))["result"]["name"]; };
    auto rename = [&](const std::string& name) {
        const json j = Envelope(
            a.PostAsEditor("/category/update", fmt::format(R"({{"_id":"{}","name":"{}"}})", id, name)));
        EXPECT_EQ(j["errorNo"], 200) << j.dump();
    };
    auto readyz = [](WrenService& svc) { return json::parse(svc.Http().Get("/readyz")->body); };
    for (const json& j : readUntilHit(b, detail)) EXPECT_EQ(j["result"]["name"], "start");
    EXPECT_EQ(readyz(b)["checks"]["cache"], "up");

    ASSERT_TRUE(admin.Command({"CONFIG", "SET", "maxmemory", "1"}));
    ASSERT_FALSE(admin.Command({"INCR", "wren:test:probe"})) << "redis is not full";
    rename("while full");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(nameAt(b), "while full") << i;
    rename("still full");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(nameAt(b), "still full") << i;
    EXPECT_EQ(metric(a, "wren_cache_version_refused"), 1);
    EXPECT_EQ(metric(b, "wren_cache_version_refused"), 1);
    // The readiness result of a moment ago may be reused: polled until it is fresh.
    json checks = json::object();
    for (int i = 0; i < 40 && checks.value("cache", "") != "down"; ++i) checks = readyz(a)["checks"];
    EXPECT_EQ(checks["cache"], "down") << checks.dump();
    EXPECT_EQ(checks["redis"], "up");
    const std::string log = wren::test::TempDir::Read(a.Dir() / "log/wren.log");
    const std::string line = "redis refuses to store the content version";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged more than once:\n" << log;

    ASSERT_TRUE(admin.Command({"CONFIG", "SET", "maxmemory", "0"}));
    rename("room again");
    EXPECT_EQ(metric(a, "wren_cache_version_refused"), 0);
    pollUntilHit(b, detail, "room again");
    EXPECT_EQ(metric(b, "wren_cache_version_refused"), 0);
    rename("after");
    EXPECT_EQ(nameAt(b), "after");
}

// Only an integer from INCR and a bulk string of digits from GET count as versions: with a
// server that answers anything else, every read goes to the database, and no read through
// either copy answers from before a write.
TEST(AnswerCache, VersionRepliesOfTheWrongTypeAreNotUsed) {
    WREN_REQUIRE_STACK();
    const struct {
        const char* what;
        std::string reply;
    } kCases[] = {
        {"a status to everything", "+OK\r\n"},
        {"a bulk string that is not a number", "$2\r\nOK\r\n"},
        {"an integer to GET too", ":7\r\n"},
        {"an array", "*1\r\n$1\r\n7\r\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // A Redis that is not one: every command, whatever it is, gets the same reply.
        wren::test::ScriptedRedis standIn([&c](const wren::test::Command&) { return c.reply; });
        ASSERT_NE(standIn.Port(), 0);
        WrenExtras extras = kCacheOn;
        extras.env["REDIS"] = "127.0.0.1:" + std::to_string(standIn.Port()) + "#0";
        WREN_START_SERVICE(a, "cache_wrong", extras);
        auto b = WrenService::StartBeside(a, extras);
        ASSERT_TRUE(b);
        const std::string id = Envelope(a.PostAsEditor("/category/create", categoryBody("first", 1)))["result"];
        const std::string detail = "/category/detail/" + id;
        for (WrenService* svc : {&a, b.get()})
            for (int i = 0; i < 3; ++i) EXPECT_EQ(Envelope(svc->Http().Get(detail))["result"]["name"], "first");
        const json renamed = Envelope(
            a.PostAsEditor("/category/update", fmt::format(R"({{"_id":"{}","name":"second"}})", id)));
        ASSERT_EQ(renamed["errorNo"], 200) << renamed.dump();
        for (WrenService* svc : {&a, b.get()}) {
            for (int i = 0; i < 3; ++i) EXPECT_EQ(Envelope(svc->Http().Get(detail))["result"]["name"], "second");
            EXPECT_EQ(metric(*svc, "wren_cache_hits_total"), 0);
            EXPECT_GE(metric(*svc, "wren_cache_bypasses_total"), 1);
        }
    }
}

// After an advance, identical reads arriving together on one copy (on several I/O threads)
// make one database read: the first one's, held at a proxy until all of them have arrived;
// the others wait for it and answer what it found.
TEST(AnswerCache, IdenticalMissesShareOneDatabaseRead) {
    WREN_REQUIRE_STACK();
    constexpr const char* kMarker = "sharedbytheflight";
    const std::string mongo = StackMongo();
    auto proxy = HoldingProxy::Start(static_cast<uint16_t>(std::stoi(mongo.substr(mongo.rfind(':') + 1))), kMarker);
    ASSERT_TRUE(proxy);
    WREN_START_SERVICE(svc, "cache_flight",
                       WrenExtras{.yaml = kCacheOn.yaml,
                                  .http = "ioThreads: 4",
                                  .mongoServer = "mongodb://127.0.0.1:" + std::to_string(proxy->Port())});
    // Seeded past the proxy: the record names the marker too.
    MongoFixture db(mongo + "/" + svc.Database() + "?", svc.Database());
    db.Insert("article", {fmt::format(R"({{"cid":{{"$oid":"65a000000000000000000001"}},"title":"{} a",)"
                                      R"("content":"c","sort":0,"createTime":{{"$date":1700000000000}}}})",
                                      kMarker)});
    ASSERT_EQ(Envelope(svc.PostAsEditor("/category/create", categoryBody("advance", 1)))["errorNo"], 200);

    const double misses = metric(svc, "wren_cache_misses_total");
    const double shared = metric(svc, "wren_cache_shared_total");
    const double hits = metric(svc, "wren_cache_hits_total");
    const double bypasses = metric(svc, "wren_cache_bypasses_total");
    constexpr int kReads = 24;
    std::vector<std::optional<HttpResponse>> answers(kReads);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReads; ++i)
        readers.emplace_back([&, i] { answers[i] = HttpClient("127.0.0.1", svc.Port()).Get(search(kMarker)); });
    EXPECT_TRUE(proxy->WaitHeld(std::chrono::seconds(10)));
    for (int i = 0; i < 400 && metric(svc, "wren_http_requests_in_flight") < kReads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(metric(svc, "wren_http_requests_in_flight"), kReads);
    proxy->Release();
    for (auto& t : readers) t.join();

    for (const auto& a : answers) {
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body, answers[0]->body);
    }
    EXPECT_EQ(titles(Envelope(answers[0])), std::vector<std::string>{std::string(kMarker) + " a"});
    // One read went to the database and most shared its answer. On a slow machine (the
    // sanitizer build) a read whose version did not come within its bound, or whose lease
    // was over, went to the database on its own, as Redis trouble does; every read counts once.
    const double missed = metric(svc, "wren_cache_misses_total") - misses;
    const double sharedNow = metric(svc, "wren_cache_shared_total") - shared;
    EXPECT_GE(missed, 1);
    EXPECT_EQ(missed + sharedNow + metric(svc, "wren_cache_hits_total") - hits +
                  metric(svc, "wren_cache_bypasses_total") - bypasses,
              kReads);
    EXPECT_GE(sharedNow, kReads / 2);
}
