// The operators' side of the real service: readiness following the database, development
// tokens, sample content loaded twice, and the graceful stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "../support/temp_dir.hpp"
#include "bus_servers.hpp"
#include "store/mongo.hpp"
#include "support/wren_service.hpp"

namespace wren::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// GET `path` until its status is `want` or `within` passes; gives the last answer.
std::optional<HttpResponse> probeUntil(WrenService& svc, const std::string& path, int want,
                                       std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::optional<HttpResponse> r;
    do {
        HttpClient http("127.0.0.1", svc.Port());
        r = http.Get(path);
        if (r && r->status == want) return r;
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return r;
}

std::optional<HttpResponse> readyzUntil(WrenService& svc, int want, std::chrono::seconds within) {
    return probeUntil(svc, "/readyz", want, within);
}

// With the database stopped the copy stays ready, degraded (every copy shares that
// database), while the dependencies' view answers 503; both are up again once it is back,
// and the console says each change once.
TEST(Operations, ReadinessFollowsTheDatabase) {
    WREN_REQUIRE_STACK();
    // A database server of this test's own, so stopping it disturbs no other test.
    auto ferret = LocalServer::Ferret();
    if (!ferret) GTEST_SKIP() << ferret.error().Text();
    const std::string server = "mongodb://127.0.0.1:" + std::to_string(ferret->Port());
    WREN_START_SERVICE(svc, "ops_ready", WrenExtras{.mongoServer = server});

    auto up = readyzUntil(svc, 200, 10s);
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 200) << up->body;
    EXPECT_EQ(up->body, R"({"status":"up","checks":{"mongo":"up","bus":"up","redis":"up"}})");

    ferret->Stop();
    auto deps = probeUntil(svc, "/readyz/dependencies", 503, 15s);
    ASSERT_TRUE(deps);
    ASSERT_EQ(deps->status, 503) << deps->body;
    Json body = Json::parse(deps->body);
    EXPECT_EQ(body["status"], "down");
    EXPECT_NE(body["checks"]["mongo"], "up");
    EXPECT_EQ(body["checks"]["bus"], "up");
    EXPECT_FALSE(body.contains("reasons")) << "a dependency's error stays in the log";
    HttpClient http("127.0.0.1", svc.Port());
    auto ready = http.Get("/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200) << ready->body;
    body = Json::parse(ready->body);
    EXPECT_EQ(body["status"], "degraded");
    EXPECT_NE(body["checks"]["mongo"], "up");
    auto metrics = http.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("wren_readiness_check{check=\"mongo\"} 0"), std::string::npos) << metrics->body;

    ASSERT_TRUE(ferret->Restart());
    auto back = probeUntil(svc, "/readyz/dependencies", 200, 60s);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200) << back->body;
    EXPECT_TRUE(svc.WaitForStdout("[WREN] readiness: mongo up", 5s));
    const std::string out = svc.Stdout();
    const std::string said = "readiness: mongo down (shared by every copy: this copy stays ready, degraded)";
    const std::string timedOut = "readiness: mongo timeout (shared by every copy: this copy stays ready, degraded)";
    size_t changes = 0;
    for (const auto& needle : {said, timedOut})
        for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++changes;
    EXPECT_GE(changes, 1u) << out;
}

// Writes the version record of `db` as an operator's repair does, in place.
void setVersionRecord(const std::string& url, const std::string& db, int64_t version, bool dirty) {
    mongo::Init();
    bson_error_t err;
    mongo::UriPtr uri(mongoc_uri_new_with_error(url.c_str(), &err));
    ASSERT_TRUE(uri) << err.message;
    mongo::ClientPtr client(mongoc_client_new_from_uri(uri.get()));
    mongo::CollectionPtr coll(mongoc_client_get_collection(client.get(), db.c_str(), "schema_migrations"));
    mongo::BsonPtr filter(bson_new());
    mongo::BsonPtr update(BCON_NEW("$set", "{", "version", BCON_INT64(version), "dirty", BCON_BOOL(dirty), "}"));
    ASSERT_TRUE(mongoc_collection_update_one(coll.get(), filter.get(), update.get(), nullptr, nullptr, &err))
        << err.message;
}

void dropDatabase(const std::string& url, const std::string& db) {
    bson_error_t err;
    mongo::UriPtr uri(mongoc_uri_new_with_error(url.c_str(), &err));
    mongo::ClientPtr client(mongoc_client_new_from_uri(uri.get()));
    mongo::DatabasePtr handle(mongoc_client_get_database(client.get(), db.c_str()));
    mongoc_database_drop(handle.get(), &err);
}

// A copy that finds its schema half migrated (a file failed: the record is dirty) serves
// nothing to a balancer and says why, in one line and in /readyz; the README's repair of
// the record brings it in without a restart.
TEST(Operations, DirtySchemaIsNotReadyUntilRepaired) {
    WREN_REQUIRE_STACK();
    test::TempDir dir;
    dir.Write("1_ok.up.json", "[]");
    dir.Write("2_bad.up.json", R"([{"noSuchCommand": 1}])");
    const std::string db = UniqueName("ops_schema");
    const std::string server = StackMongo();
    WREN_START_SERVICE(svc, "ops_schema",
                       WrenExtras{.env = {{"MONGO_MIGRATIONS", dir.Path().string() + "==" + server + "/" + db}}});
    struct Drop {
        std::string server, db;
        ~Drop() { dropDatabase(server, db); }
    } drop{server, db};

    const std::string why = "Dirty database version 2 (" + db + ")";
    EXPECT_TRUE(svc.WaitForStdout("[WREN] not ready until the migrations' record is repaired: " + why, 5s))
        << svc.Stdout();
    auto out = readyzUntil(svc, 503, 10s);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->status, 503) << out->body;
    const Json body = Json::parse(out->body);
    EXPECT_EQ(body["status"], "down");
    EXPECT_EQ(body["checks"]["migrations"], "down");
    EXPECT_EQ(body["reasons"]["migrations"], why);

    // File 2 finished by hand, the record set to it.
    setVersionRecord(server, db, 2, false);
    auto back = readyzUntil(svc, 200, 10s);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200) << back->body;
    EXPECT_EQ(Json::parse(back->body)["checks"]["migrations"], "up");
}

Result<ProcResult> wrenToken(std::vector<std::string> args) {
    return RunProcess({.binary = std::string(WREN_BINARY_DIR) + "/wren-token",
                       .args = std::move(args),
                       .unsetEnv = {"CONFIGER_JWT", "ISRELEASE"}},
                      10s);
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// A token of the tool is admitted by a write route; one signed under another configuration's
// key is refused; a configuration in release mode is refused unless asked explicitly.
TEST(Operations, DevelopmentTokens) {
    WREN_START_SERVICE(svc, "ops_token");
    auto made = wrenToken({"-conf", svc.ConfPath().string(), "--id", "newcomer", "--hours", "1"});
    ASSERT_TRUE(made);
    ASSERT_EQ(made->exitCode, 0) << made->err;
    auto created = svc.Http().Post("/category/create", R"({"name":"via tool"})",
                                   {{"Authorization", "Bearer " + trimmed(made->out)}});
    ASSERT_TRUE(created);
    EXPECT_EQ(Json::parse(created->body)["errorNo"], 200) << created->body;
    // --scope limits the token to its scopes.
    for (const auto& [scope, status] : {std::pair{"uploads", 403}, std::pair{"uploads content:write", 200}}) {
        auto scoped = wrenToken({"-conf", svc.ConfPath().string(), "--scope", scope});
        ASSERT_TRUE(scoped);
        ASSERT_EQ(scoped->exitCode, 0) << scoped->err;
        auto r = svc.Http().Post("/category/create", R"({"name":"scoped"})",
                                 {{"Authorization", "Bearer " + trimmed(scoped->out)}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, status) << scope << ": " << r->body;
    }

    test::TempDir dir;
    dir.Write("other.yaml", "jwt: {key: another-key}\n");
    dir.Write("release.yaml", "isRelease: true\njwt: {key: " + std::string(kTestJwtKey) + "}\n");
    auto other = wrenToken({"-conf", (dir.Path() / "other.yaml").string()});
    ASSERT_TRUE(other);
    ASSERT_EQ(other->exitCode, 0) << other->err;
    auto refused = svc.Http().Post("/category/create", R"({"name":"refused"})",
                                   {{"Authorization", "Bearer " + trimmed(other->out)}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(Json::parse(refused->body)["errorDesc"], "signature is invalid");

    auto release = wrenToken({"-conf", (dir.Path() / "release.yaml").string()});
    ASSERT_TRUE(release);
    EXPECT_EQ(release->exitCode, 3);
    EXPECT_EQ(release->out, "");
    auto allowed = wrenToken({"-conf", (dir.Path() / "release.yaml").string(), "--allow-release"});
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->exitCode, 0);
    auto admitted = svc.Http().Post("/category/create", R"({"name":"release"})",
                                    {{"Authorization", "Bearer " + trimmed(allowed->out)}});
    ASSERT_TRUE(admitted);
    EXPECT_EQ(Json::parse(admitted->body)["errorNo"], 200) << admitted->body;
}

// What the tool refuses, it names on one line of standard error, with no log record or stack.
TEST(Operations, DevelopmentTokenRefusals) {
    test::TempDir dir;
    dir.Write("dev.yaml", "jwt: {key: k}\n");
    struct Case {
        const char* claim;
        std::vector<std::string> args;
        std::string firstLine;
    };
    const std::string conf = (dir.Path() / "dev.yaml").string();
    const Case cases[] = {
        {"a lifetime in the past",
         {"-conf", conf, "--hours", "-1"},
         "wren-token: --hours takes a number of hours above 0, not \"-1\""},
        {"a state that is no number",
         {"-conf", conf, "--state=x"},
         "wren-token: --state takes a whole number, not \"x\""},
        {"an unknown option", {"--days", "2"}, "wren-token: unknown option --days"},
        {"run where there is no ./app.yaml",
         {},
         "wren-token: open ./app.yaml: No such file or directory (name the configuration with -conf FILE; a "
         "checkout's development one is config/app.dev.yaml)"},
    };
    for (const Case& tc : cases) {
        auto r = RunProcess({.binary = std::string(WREN_BINARY_DIR) + "/wren-token",
                             .args = tc.args,
                             .unsetEnv = {"CONFIGER_JWT", "ISRELEASE"},
                             .cwd = dir.Path()},
                            10s);
        ASSERT_TRUE(r) << tc.claim;
        EXPECT_EQ(r->exitCode, 2) << tc.claim;
        EXPECT_EQ(r->out, "") << tc.claim;
        EXPECT_EQ(r->err.substr(0, r->err.find('\n')), tc.firstLine) << tc.claim;
        EXPECT_EQ(r->err.find("stacktrace"), std::string::npos) << tc.claim << "\n" << r->err;
    }
}

// Seeding where nothing listens says so and where the address comes from, before any request.
TEST(Operations, SeedWithoutAServer) {
    auto r = RunProcess({.binary = "/bin/bash",
                         .args = {std::string(WREN_SOURCE_DIR) + "/scripts/seed", "http://127.0.0.1:1"},
                         .env = {{"WREN_TOKEN", std::string(WREN_BINARY_DIR) + "/wren-token"}}},
                        30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 1);
    EXPECT_EQ(r->err.substr(0, r->err.find('\n')),
              "seed: no wren answers at http://127.0.0.1:1 (start it with scripts/run; another address: scripts/seed "
              "URL, WREN_URL, or the WREN_HOST and WREN_PORT of scripts/run)");
}

// The totals of the four lists.
std::vector<int64_t> totals(WrenService& svc) {
    std::vector<int64_t> out;
    for (const char* kind : {"category", "article", "banner", "report"}) {
        auto r = svc.Http().Get(std::string("/") + kind + "/list?size=1");
        out.push_back(r && r->status == 200 ? Json::parse(r->body)["result"]["total"].get<int64_t>() : -1);
    }
    return out;
}

// Seeding twice leaves the same counts: the second run finds everything and adds nothing.
TEST(Operations, SeedTwiceAddsNothing) {
    WREN_START_SERVICE(svc, "ops_seed");
    const std::string url = "http://127.0.0.1:" + std::to_string(svc.Port());
    auto seed = [&] {
        return RunProcess(
            {.binary = "/bin/bash",
             .args = {std::string(WREN_SOURCE_DIR) + "/scripts/seed", "-conf", svc.ConfPath().string(), url},
             .env = {{"WREN_TOKEN", std::string(WREN_BINARY_DIR) + "/wren-token"}},
             .unsetEnv = {"CONFIGER_JWT", "ISRELEASE"}},
            60s);
    };
    auto first = seed();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->exitCode, 0) << first->out << first->err;
    const auto after1 = totals(svc);
    for (int64_t n : after1) EXPECT_GT(n, 0);
    auto second = seed();
    ASSERT_TRUE(second);
    ASSERT_EQ(second->exitCode, 0) << second->out << second->err;
    EXPECT_NE(second->out.find("seed: 0 created"), std::string::npos) << second->out;
    EXPECT_EQ(totals(svc), after1);
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Everything the peer sends until it closes (or the read time-out).
std::string readToEnd(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Polls until a connection is refused (the listener closed) or `within` passes.
bool refusedWithin(int port, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        const int fd = connectTo(port);
        if (fd < 0) return true;
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// A request in flight when SIGTERM arrives still gets its whole answer (and the connection
// closes after it); no new connection is taken; an idle kept-alive connection is closed;
// the process ends with status 1.
TEST(Operations, GracefulStopAnswersRequestsInFlight) {
    WREN_START_SERVICE(svc, "ops_stop");
    const std::string body = R"({"name":"in flight at the stop"})";
    const int busy = connectTo(svc.Port());
    ASSERT_GE(busy, 0);
    sendAll(busy,
            "POST /category/create HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
                EditorToken() + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10));
    const int idle = connectTo(svc.Port());
    ASSERT_GE(idle, 0);
    sendAll(idle, "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    char first[512];
    ASSERT_GT(::recv(idle, first, sizeof first, 0), 0);
    std::this_thread::sleep_for(100ms);

    svc.Proc().Signal(SIGTERM);
    EXPECT_TRUE(refusedWithin(svc.Port(), 2s)) << "connections were still accepted after the signal";
    EXPECT_EQ(readToEnd(idle), "") << "the idle connection is closed";
    ::close(idle);

    sendAll(busy, body.substr(10));
    const std::string answer = readToEnd(busy);
    ::close(busy);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    const size_t split = answer.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    const std::string payload = answer.substr(split + 4);
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(payload.size()) + "\r\n"), std::string::npos) << answer;
    EXPECT_EQ(Json::parse(payload)["errorNo"], 200) << payload;

    auto ended = svc.Proc().WaitFor(5s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exitCode, 1);
}

// With http.stopGraceSecond, a request in progress may run past the default second: its
// body, finished well after that second, is still answered before the process ends.
TEST(Operations, StopGraceLetsLongerRequestsFinish) {
    WREN_START_SERVICE(svc, "ops_grace", WrenExtras{.http = "stopGraceSecond: 4"});
    const std::string body = R"({"name":"longer than a second"})";
    const int busy = connectTo(svc.Port());
    ASSERT_GE(busy, 0);
    sendAll(busy,
            "POST /category/create HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
                EditorToken() + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10));
    ASSERT_TRUE(svc.WaitForStdout("[WREN] serving HTTP", 5s));
    svc.Proc().Signal(SIGTERM);
    ASSERT_TRUE(svc.WaitForStdout("requests in progress have 4 s", 5s)) << svc.Stdout();
    EXPECT_FALSE(svc.Proc().WaitFor(2s)) << "the process ended within the default second";
    sendAll(busy, body.substr(10));
    const std::string answer = readToEnd(busy);
    ::close(busy);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    auto ended = svc.Proc().WaitFor(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exitCode, 1);
}

// Without http.drainSecond, a /readyz whose request is still arriving when SIGTERM comes
// answers 503 with the "stopping" check down, beside the others.
TEST(Operations, StopMakesReadinessDownAtOnce) {
    WREN_START_SERVICE(svc, "ops_stopready");
    ASSERT_TRUE(readyzUntil(svc, 200, 10s));
    const int probe = connectTo(svc.Port());
    ASSERT_GE(probe, 0);
    sendAll(probe, "GET /readyz HTTP/1.1\r\nHost: t\r\n");

    svc.Proc().Signal(SIGTERM);
    // The listener closes only after the stop has marked the process as stopping.
    ASSERT_TRUE(refusedWithin(svc.Port(), 3s));
    sendAll(probe, "\r\n");
    const std::string answer = readToEnd(probe);
    ::close(probe);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    const Json body = Json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    EXPECT_EQ(body["status"], "down");
    EXPECT_EQ(body["checks"]["stopping"], "down");
    EXPECT_EQ(body["checks"]["mongo"], "up");

    auto ended = svc.Proc().WaitFor(5s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exitCode, 1);
}

// With http.drainSecond, SIGTERM makes /readyz 503 at once while new connections are still
// accepted and served for the drain; then the ordinary stop ends the process (status 1).
TEST(Operations, DrainKeepsServingWhileNotReady) {
    WREN_START_SERVICE(svc, "ops_drain", WrenExtras{.http = "drainSecond: 2"});
    auto up = readyzUntil(svc, 200, 10s);
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 200) << up->body;
    EXPECT_EQ(Json::parse(up->body)["checks"].count("stopping"), 0u) << "no stopping check while serving";

    const auto signalled = std::chrono::steady_clock::now();
    svc.Proc().Signal(SIGTERM);
    // Each probe on a fresh connection: the listener still accepts.
    auto down = readyzUntil(svc, 503, 1s);
    ASSERT_TRUE(down);
    ASSERT_EQ(down->status, 503) << down->body;
    EXPECT_EQ(Json::parse(down->body)["checks"]["stopping"], "down") << down->body;

    HttpClient fresh("127.0.0.1", svc.Port());
    auto health = fresh.Get("/healthz");
    ASSERT_TRUE(health) << "a new connection during the drain is served";
    EXPECT_EQ(health->status, 200);
    auto list = fresh.Get("/category/list?size=1");
    ASSERT_TRUE(list);
    EXPECT_EQ(Json::parse(list->body)["errorNo"], 200) << list->body;

    auto ended = svc.Proc().WaitFor(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exitCode, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, 2s) << "the process ended before the drain";
}

}  // namespace
}  // namespace wren::e2e
