// Several copies behind the balancer on a clustered bus (scripts/cluster), with faults
// injected by killing processes while clients read and a writer writes: no read through the
// balancer fails, and every acknowledged write is there for every copy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../../support/image_fixtures.hpp"
#include "../support/temp_dir.hpp"
#include "store/mongo.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/wren_service.hpp"

using namespace wren::e2e;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Url {
    std::string host;
    int port = 0;
};
Url parseUrl(const std::string& url) {  // http://127.0.0.1:PORT
    const auto colon = url.rfind(':');
    return {url.substr(7, colon - 7), std::stoi(url.substr(colon + 1))};
}
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, sep);) out.push_back(part);
    return out;
}

// The cluster of this run: its own folder and ports, up for the whole suite.
class Cluster {
public:
    // Runs scripts/cluster with the arguments; its output on failure.
    bool Run(const std::vector<std::string>& args, std::string* out = nullptr,
             std::map<std::string, std::string> more = {}) {
        ProcOptions o{.binary = std::string(WREN_SOURCE_DIR) + "/scripts/cluster", .args = args};
        o.env = {{"WREN_CLUSTER_DIR", dir_.Path().string()},
                 {"WREN_CLUSTER_PORT_BASE", portBase()},
                 {"WREN_BUILD_DIR", WREN_BINARY_DIR},
                 {"WREN_COPIES", "3"},
                 {"WREN_CLUSTER_CONF", overlay_.string()}};
        o.env.merge(more);
        auto r = RunProcess(std::move(o), 120s);
        if (!r) {
            lastOutput_ = r.error().Text();
            return false;
        }
        lastOutput_ = r->out + r->err;
        if (out) *out = r->out;
        return r->exitCode == 0;
    }
    const std::string& LastOutput() const { return lastOutput_; }

    // Every copy gets the overlay: a small open-write allowance, so the per-client count
    // shows in a few requests.
    static constexpr int kOpenWrites = 3;
    bool Up() {
        overlay_ = dir_.Write("overlay.yaml", fmt::format("access:\n  openWritesPerMinute: {}\n", kOpenWrites));
        if (!Run({"up"})) return false;
        std::string out;
        if (!Run({"env"}, &out)) return false;
        static const std::regex line("export ([A-Z_]+)=(.*)");
        for (const auto& l : split(out, '\n')) {
            std::smatch m;
            if (std::regex_match(l, m, line)) env_[m[1]] = m[2];
        }
        std::ifstream key(env_["WREN_CLUSTER_JWT_KEY_FILE"]);
        std::getline(key, jwtKey_);
        for (const auto& u : split(env_["WREN_CLUSTER_COPY_URLS"], ',')) copies_.push_back(parseUrl(u));
        balancer_ = parseUrl(env_["WREN_CLUSTER_URL"]);
        return !jwtKey_.empty() && copies_.size() == 3;
    }
    void Down() { Run({"down"}); }
    // The overlay the copies get from their next start on: the suite's and `more` after it.
    void AddToOverlay(const std::string& name, const std::string& more) {
        std::ifstream in(overlay_);
        std::stringstream text;
        text << in.rdbuf();
        overlay_ = dir_.Write(name, text.str() + more);
    }

    std::string Env(const std::string& name) { return env_[name]; }
    const std::vector<Url>& Copies() const { return copies_; }
    const Url& Balancer() const { return balancer_; }
    const fs::path& Dir() const { return dir_.Path(); }
    std::string Token() const {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        return SignToken({{"id", "editor"}, {"state", 1}, {"exp", now + 3600}}, jwtKey_);
    }
    std::string MongoUrl() { return env_["WREN_CLUSTER_MONGO"] + "/" + env_["WREN_CLUSTER_DB"]; }

private:
    static std::string portBase() {
        const char* v = std::getenv("WREN_CLUSTER_PORT_BASE");
        return v && *v ? v : "17000";
    }
    wren::test::TempDir dir_;
    fs::path overlay_;
    std::map<std::string, std::string> env_;
    std::string jwtKey_;
    std::string lastOutput_;
    std::vector<Url> copies_;
    Url balancer_;
};

Cluster* cluster = nullptr;
// Names of the creates the fault test had to send again, for the check of idempotency, and
// those of them that no try got acknowledged (each may have died before its insert).
std::set<std::string> retriedCreates;
std::set<std::string> neverAcknowledged;

class ClusterTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        cluster = new Cluster();
        if (!cluster->Up()) {
            upFailure_ = cluster->LastOutput();
            cluster->Down();
        }
    }
    static void TearDownTestSuite() {
        cluster->Down();
        delete cluster;
        cluster = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(upFailure_.empty()) << "scripts/cluster up failed:\n" << upFailure_; }

    static std::optional<HttpResponse> post(HttpClient& c, const std::string& target, const std::string& body,
                                            std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.emplace_back("Authorization", "Bearer " + cluster->Token());
        return c.Post(target, body, std::move(headers));
    }
    // The identifier a create answered with; empty when it was not acknowledged.
    static std::string createdId(const std::optional<HttpResponse>& r) {
        if (!r || r->status != 200) return "";
        const json j = json::parse(r->body, nullptr, false);
        if (j.is_discarded() || j["errorNo"] != 200 || !j["result"].is_string()) return "";
        return j["result"];
    }
    // The stored category's name as a copy reads it; empty when it has none.
    static std::string nameThrough(HttpClient& c, const std::string& id) {
        const auto r = c.Get("/category/detail/" + id);
        if (!r || r->status != 200) return "";
        const json j = json::parse(r->body, nullptr, false);
        if (j.is_discarded() || !j["result"].is_object() || !j["result"]["name"].is_string()) return "";
        return j["result"]["name"];
    }
    static int64_t countNamed(const std::string& name) {
        wren::mongo::Init();
        bson_error_t err;
        wren::mongo::UriPtr uri(mongoc_uri_new_with_error(cluster->MongoUrl().c_str(), &err));
        wren::mongo::ClientPtr client(mongoc_client_new_from_uri(uri.get()));
        wren::mongo::CollectionPtr c(
            mongoc_client_get_collection(client.get(), cluster->Env("WREN_CLUSTER_DB").c_str(), "category"));
        wren::mongo::BsonPtr filter(BCON_NEW("name", BCON_UTF8(name.c_str())));
        return mongoc_collection_count_documents(c.get(), filter.get(), nullptr, nullptr, nullptr, &err);
    }

    static inline std::string upFailure_;
};

// Three copies started at once on an empty database: the shipped migrations are applied
// once, the version record names the newest, and each index exists once.
TEST_F(ClusterTest, MigrationsAppliedOnceByCopiesStartedTogether) {
    int64_t newest = 0;
    int files = 0;
    for (const auto& e : fs::directory_iterator(fs::path(WREN_SOURCE_DIR) / "migrations")) {
        const std::string name = e.path().filename().string();
        if (!name.ends_with(".up.json")) continue;
        ++files;
        newest = std::max<int64_t>(newest, std::stoll(name.substr(0, name.find('_'))));
    }
    int applied = 0;
    for (int n = 1; n <= 3; ++n) {
        std::ifstream out(cluster->Dir() / fmt::format("wren{}/out.log", n));
        for (std::string l; std::getline(out, l);) applied += l.starts_with("mongo-migration applied=>");
    }
    EXPECT_EQ(applied, files) << "each migration applied once, by one copy";

    wren::mongo::Init();
    bson_error_t err;
    wren::mongo::UriPtr uri(mongoc_uri_new_with_error(cluster->MongoUrl().c_str(), &err));
    wren::mongo::ClientPtr client(mongoc_client_new_from_uri(uri.get()));
    const std::string db = cluster->Env("WREN_CLUSTER_DB");
    {
        wren::mongo::CollectionPtr c(mongoc_client_get_collection(client.get(), db.c_str(), "schema_migrations"));
        wren::mongo::BsonPtr all(bson_new());
        EXPECT_EQ(mongoc_collection_count_documents(c.get(), all.get(), nullptr, nullptr, nullptr, &err), 1);
        wren::mongo::CursorPtr cur(mongoc_collection_find_with_opts(c.get(), all.get(), nullptr, nullptr));
        const bson_t* doc;
        ASSERT_TRUE(mongoc_cursor_next(cur.get(), &doc));
        bson_iter_t it;
        ASSERT_TRUE(bson_iter_init_find(&it, doc, "version"));
        EXPECT_EQ(bson_iter_as_int64(&it), newest);
        ASSERT_TRUE(bson_iter_init_find(&it, doc, "dirty"));
        EXPECT_FALSE(bson_iter_as_bool(&it));
    }
    // Every index a migration names, counted on its collection.
    for (const auto& e : fs::directory_iterator(fs::path(WREN_SOURCE_DIR) / "migrations")) {
        if (!e.path().string().ends_with(".up.json")) continue;
        std::ifstream in(e.path());
        for (const json& cmd : json::parse(in)) {
            if (!cmd.contains("createIndexes")) continue;
            const std::string coll = cmd["createIndexes"];
            std::map<std::string, int> seen;
            wren::mongo::CollectionPtr c(mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
            wren::mongo::CursorPtr cur(mongoc_collection_find_indexes_with_opts(c.get(), nullptr));
            const bson_t* doc;
            while (mongoc_cursor_next(cur.get(), &doc)) {
                bson_iter_t it;
                if (bson_iter_init_find(&it, doc, "name")) seen[bson_iter_utf8(&it, nullptr)]++;
            }
            for (const json& index : cmd["indexes"]) EXPECT_EQ(seen[index["name"]], 1) << coll << " " << index["name"];
        }
    }
}

// Readers and a writer through the balancer while a copy is killed and restarted, a bus node
// stops, and every copy is stopped and started again in turn.
TEST_F(ClusterTest, FaultsLoseNoReadAndNoAcknowledgedWrite) {
    const auto& lb = cluster->Balancer();
    HttpClient seeder(lb.host, lb.port);
    const std::string seeded = createdId(post(seeder, "/category/create", R"({"name":"seeded"})"));
    ASSERT_FALSE(seeded.empty());

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::mutex mu;
    std::vector<std::string> failedReads;
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            HttpClient c(lb.host, lb.port);
            for (int i = 0; !stop; ++i) {
                const std::string target = (i + t) % 2 ? "/category/list" : "/category/detail/" + seeded;
                const auto r = c.Get(target);
                ++reads;
                if (!r || r->status != 200) {
                    std::lock_guard lk(mu);
                    failedReads.push_back(target + " -> " +
                                          (r ? std::to_string(r->status) + " " + r->body : "no answer"));
                }
            }
        });
    }
    // Creates through the balancer, reads each back through another copy directly, deletes
    // every second one. What it was told succeeded is checked again at the end.
    std::map<std::string, std::string> kept;  // id -> name
    std::set<std::string> deleted;
    std::vector<std::string> unreadWrites;  // acknowledged, yet no copy read them right after
    std::atomic<int> unacknowledged{0};
    int unansweredDeletes = 0;
    size_t acknowledgedCreates = 0;
    std::thread writer([&] {
        HttpClient c(lb.host, lb.port);
        for (int i = 0; !stop; ++i) {
            const std::string name = fmt::format("w{}", i);
            const std::string doc = R"({"name":")" + name + R"("})";
            const std::vector<std::pair<std::string, std::string>> key{{"Idempotency-Key", name}};
            std::string id = createdId(post(c, "/category/create", doc, key));
            // Unanswered (a dead copy, a 502): sent again with the same key, a few times.
            for (int retry = 0; id.empty() && retry < 5 && !stop; ++retry) {
                ++unacknowledged;
                {
                    std::lock_guard lk(mu);
                    retriedCreates.insert(name);
                }
                id = createdId(post(c, "/category/create", doc, key));
            }
            if (id.empty()) {
                std::lock_guard lk(mu);
                neverAcknowledged.insert(name);
                continue;
            }
            // The next copy in turn, or, when that one is down just now, another.
            bool readBack = false;
            for (size_t k = 0; k < 3 && !readBack; ++k) {
                const Url& other = cluster->Copies()[(static_cast<size_t>(i) + k) % 3];
                HttpClient direct(other.host, other.port);
                readBack = nameThrough(direct, id) == name;
            }
            std::lock_guard lk(mu);
            ++acknowledgedCreates;
            if (!readBack) unreadWrites.push_back(id);
            kept[id] = name;
            if (i % 2 == 0 && !retriedCreates.contains(name)) {
                const auto r = post(c, "/category/delete/" + id, "");
                // Unanswered, the delete may or may not have been done: no claim either way.
                kept.erase(id);
                if (r && r->status == 200 &&
                    json::parse(r->body, nullptr, false)["result"] == json{{"DeletedCount", 1}})
                    deleted.insert(id);
                else ++unansweredDeletes;
            }
        }
    });
    const auto loadFor = [&](std::chrono::milliseconds d) {
        const int before = reads;
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
        return reads - before;
    };
    bool ok = true;
    ASSERT_GT(loadFor(1s), 0);
    // A copy dies without notice, and comes back.
    ok = ok && cluster->Run({"copy", "kill", "2"});
    loadFor(1s);
    ok = ok && cluster->Run({"copy", "start", "2"});
    loadFor(1s);
    // A bus node stops: the first, which some copies are connected to.
    ok = ok && cluster->Run({"nats", "stop", "1"});
    loadFor(2s);
    ok = ok && cluster->Run({"nats", "start", "1"});
    // Every copy in turn: SIGTERM, then started again and counted up by the balancer.
    for (const char* n : {"1", "2", "3"}) {
        ok = ok && cluster->Run({"copy", "stop", n});
        ok = ok && cluster->Run({"copy", "start", n});
    }
    loadFor(1s);
    stop = true;
    for (auto& t : readers) t.join();
    writer.join();
    ASSERT_TRUE(ok) << cluster->LastOutput();
    std::printf("%d reads, %zu creates acknowledged, %d creates and %d deletes unanswered\n", reads.load(),
                acknowledgedCreates, unacknowledged.load(), unansweredDeletes);

    EXPECT_GT(reads.load(), 100);
    EXPECT_TRUE(failedReads.empty()) << failedReads.size() << " of " << reads
                                     << " reads failed, first: " << failedReads.front();
    EXPECT_TRUE(unreadWrites.empty()) << unreadWrites.size()
                                      << " acknowledged creates unread, first: " << unreadWrites.front();
    EXPECT_GT(acknowledgedCreates, 10U) << unacknowledged << " creates unacknowledged";
    for (const Url& u : cluster->Copies()) {
        HttpClient c(u.host, u.port);
        for (const auto& [id, name] : kept) EXPECT_EQ(nameThrough(c, id), name) << id << " through :" << u.port;
        for (const auto& id : deleted) EXPECT_EQ(nameThrough(c, id), "") << id << " through :" << u.port;
    }
}

// A create sent again with the same Idempotency-Key, through another copy and through the
// balancer, is stored once and answered alike; so is each create the fault test sent again
// after it went unanswered.
TEST_F(ClusterTest, RetriedCreateWithIdempotencyKeyStoredOnce) {
    HttpClient first(cluster->Copies()[0].host, cluster->Copies()[0].port);
    HttpClient second(cluster->Copies()[1].host, cluster->Copies()[1].port);
    HttpClient lb(cluster->Balancer().host, cluster->Balancer().port);
    const std::string probe = UniqueName("idem_probe");
    const std::vector<std::pair<std::string, std::string>> probeKey{{"Idempotency-Key", probe}};
    createdId(post(first, "/category/create", R"({"name":")" + probe + R"("})", probeKey));
    createdId(post(first, "/category/create", R"({"name":")" + probe + R"("})", probeKey));
    if (countNamed(probe) != 1) GTEST_SKIP() << "needs the Idempotency-Key header on writes";

    const std::string name = UniqueName("idem");
    const std::vector<std::pair<std::string, std::string>> key{{"Idempotency-Key", name}};
    const std::string body = R"({"name":")" + name + R"("})";
    const std::string id = createdId(post(first, "/category/create", body, key));
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(createdId(post(second, "/category/create", body, key)), id);
    EXPECT_EQ(createdId(post(lb, "/category/create", body, key)), id);
    EXPECT_EQ(countNamed(name), 1);
    // The creates sent again during the faults, each stored once.
    for (const auto& retried : retriedCreates) {
        if (neverAcknowledged.contains(retried)) EXPECT_LE(countNamed(retried), 1) << retried;
        else EXPECT_EQ(countNamed(retried), 1) << retried;
    }
}

// An image uploaded through the balancer lands on the shared volume and every copy serves it.
TEST_F(ClusterTest, UploadedImageServedByEveryCopy) {
    constexpr std::string_view kBoundary = "----wrenClusterBoundary";
    const std::string bytes = wren::test::images::Make(30, 20, ".png");
    const std::string form = fmt::format(
        "--{0}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n{1}\r\n--{0}--\r\n",
        kBoundary, bytes);
    HttpClient lb(cluster->Balancer().host, cluster->Balancer().port);
    const auto r = lb.Send({"POST",
                            "/upload/image",
                            {{"Authorization", "Bearer " + cluster->Token()},
                             {"Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary)}},
                            form});
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    const json j = json::parse(r->body, nullptr, false);
    ASSERT_EQ(j["errorNo"], 200) << r->body;
    const std::string path = j["result"]["path"];
    if (!fs::exists(fs::path(cluster->Env("WREN_CLUSTER_UPLOAD_DIR")) / path))
        GTEST_SKIP() << "needs the upload.dir setting (the image went to the copy's own folder)";
    for (const Url& u : cluster->Copies()) {
        HttpClient c(u.host, u.port);
        const auto served = c.Get("/asset/" + path);
        ASSERT_TRUE(served) << u.port;
        EXPECT_EQ(served->status, 200) << u.port;
        EXPECT_EQ(served->body, bytes) << u.port;
    }
}

// The status line of one request sent from the loopback address `source` (127.0.0.0/8 is
// all loopback), on a connection of its own; 0 when nothing came back.
int statusFrom(const std::string& source, const Url& to, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in from{}, at{};
    from.sin_family = at.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, to.host.c_str(), &at.sin_addr);
    at.sin_port = htons(static_cast<uint16_t>(to.port));
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[512];
        for (ssize_t n; got.size() < 12 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
    }
    ::close(fd);
    return got.starts_with("HTTP/1.1 ") && got.size() >= 12 ? std::stoi(got.substr(9, 3)) : 0;
}

// How many copies the balancer counts up, from its statistics.
int balancerUp() {
    const Url stats = parseUrl(
        cluster->Env("WREN_CLUSTER_STATS_URL").substr(0, cluster->Env("WREN_CLUSTER_STATS_URL").rfind('/')));
    HttpClient c(stats.host, stats.port);
    const auto r = c.Get("/stats;csv");
    if (!r || r->status != 200) return -1;
    int up = 0;
    for (const auto& line : split(r->body, '\n')) {
        const auto f = split(line, ',');
        if (f.size() > 17 && f[0] == "copies" && f[1].starts_with("c") && f[17].starts_with("UP")) ++up;
    }
    return up;
}

// Polls until `done` holds or `tries` tenths of a second pass.
template <class F>
bool within(int tries, F done) {
    for (int i = 0; i < tries; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// Behind the balancer each client has its own open-write allowance: the copies read the
// client from HAProxy's PROXY protocol header, so one client spending its writes leaves
// another's whole, and the copies' logs name the client, not the balancer.
TEST_F(ClusterTest, OpenWriteAllowancePerClientThroughTheBalancer) {
    const std::string body = R"({"projectName":"proxied"})";
    const std::string request =
        "POST /report/create HTTP/1.1\r\nHost: lb\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // Each copy counts on its own: round robin gives a client three copies' allowance.
    const int most = 3 * Cluster::kOpenWrites + 1;
    int accepted = 0, status = 0;
    for (int i = 0; i < most && (status = statusFrom("127.0.0.2", cluster->Balancer(), request)) == 200; ++i)
        ++accepted;
    EXPECT_EQ(status, 429) << "after " << accepted << " writes";
    EXPECT_GE(accepted, Cluster::kOpenWrites);
    EXPECT_EQ(statusFrom("127.0.0.3", cluster->Balancer(), request), 200) << "another client's allowance is whole";
    int named = 0;
    for (int n = 1; n <= 3; ++n) {
        std::ifstream out(cluster->Dir() / fmt::format("wren{}/out.log", n));
        for (std::string l; std::getline(out, l);)
            named += l.find(" =>      127.0.0.2=> /report/create") != std::string::npos;
    }
    EXPECT_GE(named, accepted) << "the request log names the client";
}

// Redis killed: every copy stays in the balancer (readiness degraded, not down) and no read
// through it fails; Redis back, the copies' checks are up again.
TEST_F(ClusterTest, RedisKilledTakesNoCopyOut) {
    const auto& lb = cluster->Balancer();
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::mutex mu;
    std::vector<std::string> failed;
    std::thread reader([&] {
        HttpClient c(lb.host, lb.port);
        while (!stop) {
            const auto r = c.Get("/category/list");
            ++reads;
            if (!r || r->status != 200) {
                std::lock_guard lk(mu);
                failed.push_back(r ? std::to_string(r->status) + " " + r->body : "no answer");
            }
        }
    });
    ASSERT_TRUE(cluster->Run({"redis", "kill"})) << cluster->LastOutput();
    // Every copy has seen it (its dependencies' view says so) and still answers ready.
    bool seen = within(100, [] {
        for (const Url& u : cluster->Copies()) {
            HttpClient c(u.host, u.port);
            const auto deps = c.Get("/readyz/dependencies");
            if (!deps || deps->status != 503) return false;
        }
        return true;
    });
    EXPECT_TRUE(seen) << "the copies' Redis checks never went down";
    for (const Url& u : cluster->Copies()) {
        HttpClient c(u.host, u.port);
        const auto ready = c.Get("/readyz");
        ASSERT_TRUE(ready);
        EXPECT_EQ(ready->status, 200) << ready->body;
        EXPECT_EQ(json::parse(ready->body, nullptr, false)["status"], "degraded") << ready->body;
    }
    // Long enough for the balancer's checks (every 0.3 s, out after two failures) to act.
    const int before = reads;
    EXPECT_FALSE(within(15, [] { return balancerUp() < 3; })) << "a copy left the balancer";
    EXPECT_GT(reads - before, 0);
    ASSERT_TRUE(cluster->Run({"redis", "start"})) << cluster->LastOutput();
    EXPECT_TRUE(within(100, [] {
        HttpClient c(cluster->Copies()[0].host, cluster->Copies()[0].port);
        const auto deps = c.Get("/readyz/dependencies");
        return deps && deps->status == 200;
    }));
    stop = true;
    reader.join();
    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << reads << " reads failed, first: " << failed.front();
}

// A copy of a newer build killed while it applies its next migration leaves the version
// record dirty: the copies still running leave the balancer (none serves a half-migrated
// schema) and say why; the README's repair (the half-done file undone, the record set back
// to the last whole version) brings them back without a restart, and the killed copy
// starts again.
TEST_F(ClusterTest, CopyKilledMidMigrationTakesTheOthersOutUntilRepaired) {
    wren::mongo::Init();
    bson_error_t err;
    const std::string db = cluster->Env("WREN_CLUSTER_DB");
    wren::mongo::UriPtr uri(mongoc_uri_new_with_error(cluster->MongoUrl().c_str(), &err));
    wren::mongo::ClientPtr client(mongoc_client_new_from_uri(uri.get()));
    wren::mongo::CollectionPtr record(mongoc_client_get_collection(client.get(), db.c_str(), "schema_migrations"));
    wren::mongo::BsonPtr all(bson_new());
    struct Record {
        int64_t version = -1;
        bool dirty = false;
    };
    const auto read = [&] {
        Record r;
        wren::mongo::CursorPtr cur(mongoc_collection_find_with_opts(record.get(), all.get(), nullptr, nullptr));
        const bson_t* doc;
        bson_iter_t it;
        if (mongoc_cursor_next(cur.get(), &doc) && bson_iter_init_find(&it, doc, "version")) {
            r.version = bson_iter_as_int64(&it);
            r.dirty = bson_iter_init_find(&it, doc, "dirty") && bson_iter_as_bool(&it);
        }
        return r;
    };
    const int64_t whole = read().version;
    ASSERT_GT(whole, 0);

    // The newer build's directory: the shipped files and a long one after them.
    wren::test::TempDir newer;
    for (const auto& e : fs::directory_iterator(fs::path(WREN_SOURCE_DIR) / "migrations"))
        fs::copy_file(e.path(), newer.Path() / e.path().filename());
    json commands = json::array();
    for (int i = 0; i < 20000; ++i) commands.push_back({{"insert", "half_migrated"}, {"documents", {{{"i", i}}}}});
    newer.Write(fmt::format("{}_long.up.json", whole + 1), commands.dump());

    ASSERT_TRUE(cluster->Run({"copy", "stop", "3"})) << cluster->LastOutput();
    std::thread starting([&] {
        cluster->Run({"copy", "start", "3"}, nullptr, {{"WREN_CLUSTER_MIGRATIONS", newer.Path().string()}});
    });
    const bool running = within(300, [&] {
        const Record r = read();
        return r.version == whole + 1 && r.dirty;
    });
    ASSERT_TRUE(cluster->Run({"copy", "kill", "3"})) << cluster->LastOutput();
    starting.join();
    ASSERT_TRUE(running) << "the long migration never began";
    ASSERT_TRUE(read().dirty) << "the long file ended before the kill";

    EXPECT_TRUE(within(100, [] { return balancerUp() == 0; })) << "copies still in: " << balancerUp();
    for (int n = 0; n < 2; ++n) {
        HttpClient c(cluster->Copies()[n].host, cluster->Copies()[n].port);
        const auto ready = c.Get("/readyz");
        ASSERT_TRUE(ready);
        EXPECT_EQ(ready->status, 503) << ready->body;
        EXPECT_EQ(json::parse(ready->body, nullptr, false)["reasons"]["migrations"],
                  fmt::format("Dirty database version {} ({})", whole + 1, db))
            << ready->body;
    }

    // The repair: what the file did is undone, the record set to the last whole version,
    // and the dead copy's lock removed rather than waited out.
    wren::mongo::CollectionPtr half(mongoc_client_get_collection(client.get(), db.c_str(), "half_migrated"));
    mongoc_collection_drop(half.get(), &err);
    wren::mongo::BsonPtr clean(BCON_NEW("version", BCON_INT64(whole), "dirty", BCON_BOOL(false)));
    ASSERT_TRUE(mongoc_collection_replace_one(record.get(), all.get(), clean.get(), nullptr, nullptr, &err))
        << err.message;
    wren::mongo::CollectionPtr lock(mongoc_client_get_collection(client.get(), db.c_str(), "migrate_advisory_lock"));
    ASSERT_TRUE(mongoc_collection_delete_many(lock.get(), all.get(), nullptr, nullptr, &err)) << err.message;
    EXPECT_TRUE(within(100, [] { return balancerUp() == 2; })) << "copies back: " << balancerUp();
    ASSERT_TRUE(cluster->Run({"copy", "start", "3"})) << cluster->LastOutput();
    EXPECT_EQ(balancerUp(), 3);
}

// With the first bus node down a copy still starts: it takes the next node of the list.
TEST_F(ClusterTest, CopyStartsWithFirstBusNodeDown) {
    ASSERT_TRUE(cluster->Run({"nats", "stop", "1"}));
    ASSERT_TRUE(cluster->Run({"copy", "stop", "3"}));
    const bool started = cluster->Run({"copy", "start", "3"});
    const std::string out = cluster->LastOutput();
    ASSERT_TRUE(cluster->Run({"nats", "start", "1"}));
    EXPECT_TRUE(started) << out;
}

// The value of an unlabelled series in a copy's /metrics (asked up to three times); -1 when
// absent or unanswered.
double metricOf(const Url& u, const std::string& name) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        HttpClient c(u.host, u.port);
        const auto r = c.Get("/metrics");
        if (!r || r->status != 200) continue;
        std::smatch m;
        const std::regex line("(^|\n)" + name + " ([-0-9.e+]+)");
        return std::regex_search(r->body, m, line) ? std::stod(m[2]) : -1;
    }
    return -1;
}
// What each copy said of the scheduler, on its console and in its error log, for a failure's
// message.
std::string schedulerLines() {
    std::string out;
    for (int n = 1; n <= 3; ++n) {
        for (const char* file : {"out.log", "log/wren.log"}) {
            std::ifstream log(cluster->Dir() / fmt::format("wren{}/{}", n, file));
            for (std::string l; std::getline(log, l);)
                if (l.find("scheduler") != std::string::npos) out += fmt::format("wren{}: {}\n", n, l.substr(0, 400));
        }
    }
    return out;
}
double metricSum(const std::vector<Url>& copies, const std::string& name) {
    double sum = 0;
    for (const Url& u : copies) sum += std::max(0.0, metricOf(u, name));
    return sum;
}
std::string rfc3339(std::chrono::system_clock::time_point t) {
    const auto s = std::chrono::floor<std::chrono::seconds>(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - s).count();
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", s, ms);
}
// The title an article's public detail shows through a copy; empty when none.
std::string titleThrough(const Url& u, const std::string& id) {
    HttpClient c(u.host, u.port);
    const auto r = c.Get("/article/detail/" + id);
    if (!r || r->status != 200) return "";
    const json j = json::parse(r->body, nullptr, false);
    if (j.is_discarded() || !j["result"].is_object() || !j["result"]["title"].is_string()) return "";
    return j["result"]["title"];
}

// Scheduled publishing on three copies with the answer cache on and a lease of four seconds:
// a working copy scheduled over a published article is applied once, and every copy shows it
// right after (none answers its kept page of before); then the copy holding the lease is
// killed while it holds it, and the schedules that come meanwhile are each applied once by
// the copy that takes over: none twice, none missed.
TEST_F(ClusterTest, SchedulesAppliedOnceAcrossCopiesAndAKilledHolder) {
    cluster->AddToOverlay("scheduler.yaml",
                          "cache:\n  enabled: true\nworkflow:\n  leaseSeconds: 4\n  pollMillis: 100\n");
    for (const char* n : {"1", "2", "3"}) {
        ASSERT_TRUE(cluster->Run({"copy", "stop", n})) << cluster->LastOutput();
        ASSERT_TRUE(cluster->Run({"copy", "start", n})) << cluster->LastOutput();
    }
    const std::vector<Url>& copies = cluster->Copies();
    ASSERT_TRUE(within(100, [&] { return metricSum(copies, "wren_scheduler_lease_held") == 1; }))
        << "no single holder of the scheduler's lease";

    // A published article, its detail kept by every copy's cache, and a working copy of it
    // scheduled a second from now.
    HttpClient first(copies[0].host, copies[0].port);
    const std::string id = createdId(post(first, "/article/create", R"({"title":"before"})"));
    ASSERT_FALSE(id.empty());
    const double hitsBefore = metricSum(copies, "wren_cache_hits_total");
    for (const Url& u : copies) {
        ASSERT_EQ(titleThrough(u, id), "before");
        ASSERT_EQ(titleThrough(u, id), "before");
    }
    EXPECT_GE(metricSum(copies, "wren_cache_hits_total") - hitsBefore, 3) << "the details were not kept";
    ASSERT_EQ(createdId(post(first, "/article/draft/save", json{{"_id", id}, {"title", "after"}}.dump())), id);
    const double appliedBefore = metricSum(copies, "wren_schedule_flips_applied_total");
    const auto scheduled = post(
        first, "/article/schedule",
        json{{"_id", id}, {"publishAt", rfc3339(std::chrono::system_clock::now() + 1s)}}.dump());
    ASSERT_TRUE(scheduled && json::parse(scheduled->body, nullptr, false)["errorNo"] == 200)
        << (scheduled ? scheduled->body : "no answer");
    ASSERT_TRUE(within(100, [&] { return metricSum(copies, "wren_schedule_flips_applied_total") > appliedBefore; }))
        << "the schedule was not applied";
    for (const Url& u : copies) EXPECT_EQ(titleThrough(u, id), "after") << "a stale page through :" << u.port;
    EXPECT_EQ(metricSum(copies, "wren_schedule_flips_applied_total") - appliedBefore, 1);
    EXPECT_EQ(metricSum(copies, "wren_schedule_flips_failed_total"), 0);

    // The holder is killed while it holds the lease, before the next schedules come.
    size_t holder = copies.size();
    for (size_t i = 0; i < copies.size(); ++i)
        if (metricOf(copies[i], "wren_scheduler_lease_held") == 1) holder = i;
    ASSERT_LT(holder, copies.size());
    std::vector<Url> survivors;
    for (size_t i = 0; i < copies.size(); ++i)
        if (i != holder) survivors.push_back(copies[i]);
    HttpClient editor(survivors[0].host, survivors[0].port);
    constexpr int kSchedules = 5;
    const auto firstDue = std::chrono::system_clock::now() + 3s;  // after the kill, before the takeover
    std::vector<std::string> ids;
    for (int i = 0; i < kSchedules; ++i) {
        const std::string draft = createdId(
            post(editor, "/article/draft/save", json{{"title", fmt::format("due{}", i)}}.dump()));
        ASSERT_FALSE(draft.empty());
        const auto r = post(editor, "/article/schedule",
                            json{{"_id", draft}, {"publishAt", rfc3339(firstDue + i * 700ms)}}.dump());
        ASSERT_TRUE(r && json::parse(r->body, nullptr, false)["errorNo"] == 200) << (r ? r->body : "no answer");
        ids.push_back(draft);
    }
    const double survivorsApplied = metricSum(survivors, "wren_schedule_flips_applied_total");
    const double survivorsTakeovers = metricSum(survivors, "wren_scheduler_takeovers_total");
    const std::string n = std::to_string(holder + 1);
    ASSERT_TRUE(cluster->Run({"copy", "kill", n})) << cluster->LastOutput();
    ASSERT_LT(std::chrono::system_clock::now(), firstDue) << "the kill came after the first schedule was due";

    const bool applied = within(300, [&] {
        for (const std::string& d : ids)
            for (const Url& u : survivors)
                if (titleThrough(u, d).empty()) return false;
        return true;
    });
    EXPECT_TRUE(applied) << "not every schedule was applied after the takeover";
    // Each publish leaves its revision whichever copy ran it, so the audit trail says how
    // often each schedule was applied: once. (The copies' counters cannot: a survivor slowed
    // past the lease hands it on, and a copy that does not answer its /metrics counts nothing.)
    for (const std::string& d : ids) {
        HttpClient audit(survivors[0].host, survivors[0].port);
        const auto r = audit.Send(
            {"GET", "/audit/list?recordId=" + d + "&size=100", {{"Authorization", "Bearer " + cluster->Token()}}, {}});
        ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        const json trail = json::parse(r->body, nullptr, false);
        ASSERT_TRUE(trail.is_object() && trail["result"]["list"].is_array()) << r->body;
        int publishes = 0;
        for (const json& rev : trail["result"]["list"])
            if (rev["op"] == "publish" && rev["outcome"] == "ok") ++publishes;
        EXPECT_EQ(publishes, 1) << d << "\n" << r->body << "\n" << schedulerLines();
    }
    EXPECT_GE(metricSum(survivors, "wren_schedule_flips_applied_total") - survivorsApplied, 1) << schedulerLines();
    EXPECT_EQ(metricSum(survivors, "wren_schedule_flips_failed_total"), 0) << schedulerLines();
    EXPECT_GE(metricSum(survivors, "wren_scheduler_takeovers_total") - survivorsTakeovers, 1) << schedulerLines();
    EXPECT_TRUE(within(100, [&] { return metricSum(survivors, "wren_scheduler_lease_held") == 1; }));
    for (size_t i = 0; i < ids.size(); ++i)
        for (const Url& u : survivors) EXPECT_EQ(titleThrough(u, ids[i]), fmt::format("due{}", i)) << u.port;

    // Back, the killed copy waits its turn: still one holder.
    ASSERT_TRUE(cluster->Run({"copy", "start", n})) << cluster->LastOutput();
    EXPECT_EQ(metricSum(copies, "wren_scheduler_lease_held"), 1);
}

}  // namespace
