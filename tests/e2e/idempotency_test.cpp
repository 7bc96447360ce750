// Retried writes through the real service: a write sent with an Idempotency-Key runs once
// and a repeat gets the first answer's bytes; a reused key or a repeat while the first is
// still running is refused; without the header nothing changes.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "api/idempotency.hpp"

#include "../support/image_fixtures.hpp"
#include "bus_servers.hpp"
#include "support/holding_proxy.hpp"
#include "support/mongo_fixture.hpp"
#include "support/wren_service.hpp"

using namespace wren::e2e;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kMarker = "heldbytheproxy";
constexpr const char* kReused = R"({"errorNo":422,"result":null,"errorDesc":"Idempotency-Key 已用于另一个请求"})";
constexpr const char* kInFlight =
    R"({"errorNo":409,"result":null,"errorDesc":"相同 Idempotency-Key 的请求正在处理，请稍后重试"})";

uint16_t portOf(const std::string& url) { return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

// An editor's POST, with the key when one is given.
HttpResponse editorPost(HttpClient& http, const std::string& target, const std::string& body,
                        const std::string& key = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + EditorToken()}};
    if (!key.empty()) headers.emplace_back("Idempotency-Key", key);
    auto r = http.Post(target, body, headers);
    EXPECT_TRUE(r) << target;
    return r ? *r : HttpResponse{};
}

int64_t categories(WrenService& svc) {
    const auto r = svc.Http().Get("/category/list?size=100");
    return r ? json::parse(r->body)["result"]["total"].get<int64_t>() : -1;
}

std::string createdId(const HttpResponse& r) {
    const json j = json::parse(r.body);
    return j["result"].is_string() ? j["result"].get<std::string>() : "";
}

}  // namespace

// A create repeated with its key stores one document, and both answers are the same bytes;
// the same key with another body is refused and writes nothing; a malformed key is refused;
// another caller's same key is a key of its own.
TEST(IdempotencyKeys, CreateRunsOnceAndReplays) {
    WREN_START_SERVICE(svc, "idem_create");
    HttpClient& http = svc.Http();
    const HttpResponse first = editorPost(http, "/category/create", R"({"name":"news"})", "k-create-1");
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(json::parse(first.body)["errorNo"], 200) << first.body;
    const HttpResponse again = editorPost(http, "/category/create", R"({"name":"news"})", "k-create-1");
    EXPECT_EQ(again.status, first.status);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.Header("content-type"), first.Header("content-type"));
    // The structured-field form of the same key is the same key.
    const HttpResponse quoted = editorPost(http, "/category/create", R"({"name":"news"})", R"("k-create-1")");
    EXPECT_EQ(quoted.body, first.body);
    EXPECT_EQ(categories(svc), 1);

    const HttpResponse other = editorPost(http, "/category/create", R"({"name":"sport"})", "k-create-1");
    EXPECT_EQ(other.status, 422);
    EXPECT_EQ(other.body, kReused);
    EXPECT_EQ(categories(svc), 1);

    const HttpResponse malformed = editorPost(http, "/category/create", R"({"name":"x"})", std::string(256, 'k'));
    EXPECT_EQ(malformed.status, 400) << malformed.body;
    EXPECT_EQ(json::parse(malformed.body)["errorNo"], 400);
    EXPECT_EQ(categories(svc), 1);

    // Keys are the caller's own: another editor's same key is another request, and runs.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto elsewhere = http.Post(
        "/category/create", R"({"name":"news"})",
        {{"Authorization", "Bearer " + SignToken({{"id", "other"}, {"state", 1}, {"exp", now + 3600}})},
         {"Idempotency-Key", "k-create-1"}});
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(json::parse(elsewhere->body)["errorNo"], 200) << elsewhere->body;
    EXPECT_NE(elsewhere->body, first.body);
    EXPECT_EQ(categories(svc), 2);

    // One answer kept per caller.
    MongoFixture db(StackMongo() + "/" + svc.Database() + "?", svc.Database());
    EXPECT_EQ(db.Count("idempotency_keys", R"({"state":"done"})"), 2);
}

// A delete repeated with its key answers as the first did (one deleted), not as a second
// delete would (none); the key on another identifier is another request: refused.
TEST(IdempotencyKeys, DeleteReplays) {
    WREN_START_SERVICE(svc, "idem_delete");
    HttpClient& http = svc.Http();
    const std::string id = createdId(editorPost(http, "/category/create", R"({"name":"gone"})"));
    const std::string path = "/category/delete/" + id;
    const HttpResponse first = editorPost(http, path, "", "k-delete-1");
    ASSERT_EQ(json::parse(first.body)["result"], (json{{"DeletedCount", 1}})) << first.body;
    const HttpResponse again = editorPost(http, path, "", "k-delete-1");
    EXPECT_EQ(again.status, first.status);
    EXPECT_EQ(again.body, first.body);
    const HttpResponse elsewhere = editorPost(http, "/category/delete/65a0000000000000000000ff", "", "k-delete-1");
    EXPECT_EQ(elsewhere.body, kReused);
    // Without a key a repeat is a second delete, as before.
    EXPECT_EQ(json::parse(editorPost(http, path, "").body)["result"], (json{{"DeletedCount", 0}}));
}

// Without the header nothing changes: every create stores, and nothing is recorded.
TEST(IdempotencyKeys, WithoutHeaderEveryWriteRuns) {
    WREN_START_SERVICE(svc, "idem_none");
    HttpClient& http = svc.Http();
    const HttpResponse a = editorPost(http, "/category/create", R"({"name":"same"})");
    const HttpResponse b = editorPost(http, "/category/create", R"({"name":"same"})");
    EXPECT_EQ(createdId(a).size(), 24u);
    EXPECT_NE(createdId(a), createdId(b));
    EXPECT_EQ(categories(svc), 2);
    MongoFixture db(StackMongo() + "/" + svc.Database() + "?", svc.Database());
    EXPECT_EQ(db.Count("idempotency_keys"), 0);
}

// A repeat while the first is still running is refused and never runs: the first's insert
// is held at a proxy in front of the database until the repeat has its answer.
TEST(IdempotencyKeys, RepeatInFlightIsRefused) {
    WREN_REQUIRE_STACK();
    auto proxy = HoldingProxy::Start(portOf(StackMongo()), kMarker);
    ASSERT_TRUE(proxy);
    WREN_START_SERVICE(svc, "idem_flight",
                       WrenExtras{.mongoServer = "mongodb://127.0.0.1:" + std::to_string(proxy->Port())});
    const std::string body = fmt::format(R"({{"name":"{}"}})", kMarker);
    auto first = std::async(std::launch::async, [&] {
        HttpClient client("127.0.0.1", svc.Port());
        return editorPost(client, "/category/create", body, "k-flight-1");
    });
    // The key is taken (its record names no marker) and the category's insert is held.
    ASSERT_TRUE(proxy->WaitHeld(10s)) << svc.Stdout();
    HttpClient client("127.0.0.1", svc.Port());
    const HttpResponse repeat = editorPost(client, "/category/create", body, "k-flight-1");
    EXPECT_EQ(repeat.status, 409);
    EXPECT_EQ(repeat.body, kInFlight);
    EXPECT_EQ(repeat.Header("retry-after"), "1");
    EXPECT_EQ(proxy->PeakHeld(), 1) << "the repeat reached the insert";

    proxy->Release();
    const HttpResponse done = first.get();
    ASSERT_EQ(json::parse(done.body)["errorNo"], 200) << done.body;
    EXPECT_EQ(categories(svc), 1);
    // Once the first is done, a repeat gets its answer.
    EXPECT_EQ(editorPost(client, "/category/create", body, "k-flight-1").body, done.body);
    EXPECT_EQ(categories(svc), 1);
}

// A request that runs longer than the lease renews its hold, so a repeat is still refused
// once the lease has passed several times over: the first's insert is held at a proxy
// until its record shows renewals past the lease.
TEST(IdempotencyKeys, RunningHolderRenewsItsKey) {
    WREN_REQUIRE_STACK();
    auto proxy = HoldingProxy::Start(portOf(StackMongo()), kMarker);
    ASSERT_TRUE(proxy);
    WREN_START_SERVICE(svc, "idem_renew",
                       WrenExtras{.mongoServer = "mongodb://127.0.0.1:" + std::to_string(proxy->Port())});
    MongoFixture db(StackMongo() + "/" + svc.Database() + "?", svc.Database());
    const int64_t sent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const std::string body = fmt::format(R"({{"name":"{}"}})", kMarker);
    auto first = std::async(std::launch::async, [&] {
        HttpClient client("127.0.0.1", svc.Port());
        return editorPost(client, "/category/create", body, "k-renew-1");
    });
    ASSERT_TRUE(proxy->WaitHeld(10s)) << svc.Stdout();
    const std::string renewedPastLease = fmt::format(R"({{"state":"running","renewedAt":{{"$gte":{{"$date":{}}}}}}})",
                                                     sent + wren::api::kIdempotencyLeaseMs + 1000);
    bool renewed = false;
    for (int i = 0; i < 300 && !renewed; ++i) {
        renewed = db.Count("idempotency_keys", renewedPastLease) == 1;
        if (!renewed) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(renewed) << "the running record was not renewed past its lease";
    HttpClient client("127.0.0.1", svc.Port());
    EXPECT_EQ(editorPost(client, "/category/create", body, "k-renew-1").body, kInFlight);
    proxy->Release();
    const HttpResponse done = first.get();
    ASSERT_EQ(json::parse(done.body)["errorNo"], 200) << done.body;
    EXPECT_EQ(editorPost(client, "/category/create", body, "k-renew-1").body, done.body);
    EXPECT_EQ(categories(svc), 1);
}

// A record left running by a copy that died is taken over once its lease is over, and the
// repeat runs; the first keyed write of a process sweeps records older than a day, since
// the test database does not expire them itself.
TEST(IdempotencyKeys, StaleRecordsAreTakenOverAndSwept) {
    WREN_START_SERVICE(svc, "idem_stale");
    MongoFixture db(svc.MongoUrl(), svc.Database());
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string dead = wren::api::IdempotencyScopeId("POST", "/category/create", "editor", "k-dead-1");
    const auto record = [](const std::string& id, const char* state, int64_t at) {
        return fmt::format(R"({{"_id":"{}","fingerprint":"f","owner":"o","state":"{}","createdAt":{{"$date":{}}}}})",
                           id, state, at);
    };
    db.Insert("idempotency_keys",
              {record(dead, "running", now - 2 * 60'000), record("old-done", "done", now - 25 * 3600'000LL),
               record("recent-done", "done", now - 23 * 3600'000LL)});
    HttpClient& http = svc.Http();
    const HttpResponse r = editorPost(http, "/category/create", R"({"name":"late"})", "k-dead-1");
    ASSERT_EQ(json::parse(r.body)["errorNo"], 200) << r.body;
    EXPECT_EQ(categories(svc), 1);
    EXPECT_EQ(editorPost(http, "/category/create", R"({"name":"late"})", "k-dead-1").body, r.body);
    EXPECT_EQ(categories(svc), 1);
    EXPECT_EQ(db.Count("idempotency_keys", R"({"_id":"old-done"})"), 0);
    EXPECT_EQ(db.Count("idempotency_keys", R"({"_id":"recent-done"})"), 1);
}

// What a raw exchange answered: its status and its body (the answer has a length).
HttpResponse parseRaw(const std::string& raw) {
    HttpResponse r;
    if (raw.size() > 12 && raw.starts_with("HTTP/1.1 ")) r.status = std::stoi(raw.substr(9, 3));
    const size_t end = raw.find("\r\n\r\n");
    if (end != std::string::npos) r.body = raw.substr(end + 4);
    return r;
}

// A write is known again by its whole target and its body's content: a repeat at another
// query, or with other bytes of the same length, is another request; two key lines are
// refused and run nothing.
TEST(IdempotencyKeys, FingerprintCoversTargetAndContent) {
    WREN_START_SERVICE(svc, "idem_print");
    HttpClient& http = svc.Http();
    const HttpResponse first = editorPost(http, "/category/create?x=1", R"({"name":"aa"})", "k-print-1");
    ASSERT_EQ(json::parse(first.body)["errorNo"], 200) << first.body;
    struct Row {
        const char* claim;
        std::string target;
        std::string body;
        std::string want;
    };
    const Row rows[] = {
        {"the same request is replayed", "/category/create?x=1", R"({"name":"aa"})", first.body},
        {"another query is another request", "/category/create?x=2", R"({"name":"aa"})", kReused},
        {"no query is another request", "/category/create", R"({"name":"aa"})", kReused},
        {"other bytes of the same length", "/category/create?x=1", R"({"name":"bb"})", kReused},
    };
    for (const Row& r : rows) EXPECT_EQ(editorPost(http, r.target, r.body, "k-print-1").body, r.want) << r.claim;
    EXPECT_EQ(categories(svc), 1);

    const std::string twoKeys = HttpClient::Raw(
        "127.0.0.1", svc.Port(),
        "POST /category/create HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAuthorization: Bearer " + EditorToken() +
            "\r\nContent-Type: application/json\r\nIdempotency-Key: k-two-1\r\nIdempotency-Key: k-two-2\r\n"
            "Content-Length: 13\r\n\r\n{\"name\":\"cc\"}");
    const HttpResponse refused = parseRaw(twoKeys);
    EXPECT_EQ(refused.status, 400) << twoKeys;
    EXPECT_EQ(json::parse(refused.body)["errorNo"], 400) << twoKeys;
    EXPECT_EQ(categories(svc), 1);
}

// An upload repeated with its key stores one image and answers with the first one's name,
// also when the repeat chooses a new boundary (as clients do for every attempt) or comes
// chunked; the same key with other bytes, of the same length or not, is another request.
TEST(IdempotencyKeys, UploadRunsOnce) {
    WREN_START_SERVICE(svc, "idem_upload", WrenExtras{.yaml = "publicBaseUrl: 'http://cdn.test'\n"});
    const auto form = [&](const std::string& boundary, const std::string& bytes) {
        return fmt::format(
            "--{0}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n{1}\r\n--{0}--\r\n",
            boundary, bytes);
    };
    const auto upload = [&](const std::string& boundary, const std::string& bytes) {
        auto r = svc.Http().Send({"POST",
                                  "/upload/image",
                                  {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                                   {"Authorization", "Bearer " + EditorToken()},
                                   {"Idempotency-Key", "k-upload-1"}},
                                  form(boundary, bytes)});
        EXPECT_TRUE(r);
        return r ? *r : HttpResponse{};
    };
    // The same form in two chunks, with no length in the head.
    const auto chunked = [&](const std::string& boundary, const std::string& bytes) {
        const std::string body = form(boundary, bytes);
        const size_t half = body.size() / 2;
        return parseRaw(HttpClient::Raw(
            "127.0.0.1", svc.Port(),
            fmt::format("POST /upload/image HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAuthorization: Bearer {}\r\n"
                        "Content-Type: multipart/form-data; boundary={}\r\nIdempotency-Key: k-upload-1\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                        EditorToken(), boundary, half, body.substr(0, half), body.size() - half, body.substr(half))));
    };
    const std::string png = wren::test::images::Make(20, 10, ".png");
    std::string samelength = png;
    samelength.back() ^= 1;
    const HttpResponse first = upload("----first", png);
    ASSERT_EQ(json::parse(first.body)["errorNo"], 200) << first.body;
    struct Row {
        const char* claim;
        HttpResponse got;
        std::string want;
    };
    const Row rows[] = {
        {"the same form", upload("----first", png), first.body},
        {"a new boundary", upload("----second-attempt", png), first.body},
        {"chunked, another boundary", chunked("----third", png), first.body},
        {"other bytes of the same length", upload("----first", samelength), kReused},
        {"chunked, other bytes of the same length", chunked("----first", samelength), kReused},
        {"other bytes", upload("----first", png + "longer"), kReused},
    };
    for (const Row& r : rows) EXPECT_EQ(r.got.body, r.want) << r.claim;
    size_t stored = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(svc.Dir() / "images")) ++stored;
    EXPECT_EQ(stored, 3u);  // the image and its two versions (WebP and PNG), once
}

// A keyed write caught by a database outage (its insert on the way when the database was
// killed) is not kept as the answer: the key, no longer renewed, is taken over once the
// database is back, and a retry runs the write then, once; a further retry replays it.
TEST(IdempotencyKeys, RetryAfterDatabaseOutageRuns) {
    WREN_REQUIRE_STACK();
    // A database of this test's own, so killing it disturbs no other test.
    auto ferret = LocalServer::Ferret(FreePort());
    if (!ferret) GTEST_SKIP() << ferret.error().Text();
    auto proxy = HoldingProxy::Start(static_cast<uint16_t>(ferret->Port()), kMarker);
    ASSERT_TRUE(proxy);
    WREN_START_SERVICE(svc, "idem_outage",
                       WrenExtras{.mongoServer = "mongodb://127.0.0.1:" + std::to_string(proxy->Port())});
    const std::string body = fmt::format(R"({{"name":"{}"}})", kMarker);
    auto first = std::async(std::launch::async, [&] {
        HttpClient client("127.0.0.1", svc.Port());
        return editorPost(client, "/category/create", body, "k-outage-1");
    });
    // The key is taken and the insert is on its way when the database goes.
    ASSERT_TRUE(proxy->WaitHeld(10s)) << svc.Stdout();
    ferret->Stop();
    proxy->Release();
    const HttpResponse failed = first.get();
    ASSERT_TRUE(failed.status >= 500 || json::parse(failed.body)["errorNo"] != 200) << failed.body;
    ASSERT_TRUE(ferret->Restart());

    // Bounded: well inside the time a held key would once have waited out.
    HttpClient client("127.0.0.1", svc.Port());
    HttpResponse done;
    for (int attempt = 0; attempt < 100; ++attempt) {
        done = editorPost(client, "/category/create", body, "k-outage-1");
        if (done.status == 200 && json::parse(done.body)["errorNo"] == 200) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(json::parse(done.body)["errorNo"], 200) << done.status << " " << done.body;
    EXPECT_EQ(editorPost(client, "/category/create", body, "k-outage-1").body, done.body);
    EXPECT_EQ(categories(svc), 1);
}
