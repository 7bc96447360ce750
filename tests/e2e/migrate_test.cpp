// Migrations at start, run as an operator does: build/wren with "MONGO_MIGRATIONS" set,
// against the stack's database. The configuration file is missing on purpose, so a start
// that gets past the migrations ends right after them at the configuration step.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "../support/temp_dir.hpp"
#include "repo_fixture.hpp"
#include "support/holding_proxy.hpp"
#include "support/process.hpp"

namespace {

using wren::e2e::ProcResult;
using wren::test::TempDir;
using namespace std::chrono_literals;

// What a start that went on after the migrations prints next.
constexpr std::string_view kWentOn = "can not open file:";

class Migrations : public wren::testing::RepoDatabase {
protected:
    // The URL of this test's database, with extra query text.
    std::string Url(const std::string& query = "") const {
        return wren::e2e::StackMongo() + "/" + mongo_.Database + (query.empty() ? "" : "?" + query);
    }
    std::string Entry(const TempDir& dir, const std::string& query = "") const {
        return dir.Path().string() + "==" + Url(query);
    }

    ProcResult Start(const std::optional<std::string>& migrations, const std::filesystem::path& cwd = {}) {
        wren::e2e::ProcOptions o{.binary = WREN_BINARY, .args = {"-conf", "/nonexistent/app.yaml"}, .cwd = cwd};
        o.unsetEnv = {"MONGO_MIGRATIONS"};
        if (migrations) o.env["MONGO_MIGRATIONS"] = *migrations;
        auto r = wren::e2e::RunProcess(std::move(o), std::chrono::seconds(60));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
        return r ? *r : ProcResult{};
    }

    // A start left running, for copies that start together.
    wren::e2e::Process Launch(const std::string& migrations) {
        wren::e2e::ProcOptions o{.binary = WREN_BINARY, .args = {"-conf", "/nonexistent/app.yaml"}};
        o.env["MONGO_MIGRATIONS"] = migrations;
        auto p = wren::e2e::Process::Start(std::move(o));
        EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
        return std::move(*p);
    }

    // Moves the renewal time of the lock document to now, as a working holder does.
    void Renew() {
        auto coll = mongo_.GetCollection("migrate_advisory_lock");
        ASSERT_TRUE(coll) << coll.error().Text();
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        wren::mongo::BsonPtr filter(BCON_NEW("locking_key", BCON_INT32(0)));
        wren::mongo::BsonPtr update(BCON_NEW("$set", "{", "renewed_at", BCON_DATE_TIME(now), "}"));
        bson_error_t err;
        ASSERT_TRUE(mongoc_collection_update_one(coll->get(), filter.get(), update.get(), nullptr, nullptr, &err))
            << err.message;
    }

    // A lock held by a live process elsewhere: renewed just now.
    void InsertLiveLock() {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        Insert("migrate_advisory_lock", R"({"locking_key": 0, "pid": 4343, "hostname": "live-host", "created_at": )"
                                        R"({"$date": {"$numberLong": ")" +
                                            std::to_string(now) + R"("}}, "renewed_at": {"$date": {"$numberLong": ")" +
                                            std::to_string(now) + R"("}}})");
    }

    // Renews the lock every 200 ms until the process ends or `span` passes; its outcome if it ended.
    std::optional<ProcResult> RenewWhileRunning(wren::e2e::Process& p, std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            Renew();
            if (auto r = p.WaitFor(200ms)) return r;
        }
        return std::nullopt;
    }

    void Insert(const std::string& collection, const std::string& json) {
        auto coll = mongo_.GetCollection(collection);
        ASSERT_TRUE(coll) << coll.error().Text();
        bson_error_t err;
        wren::mongo::BsonPtr doc(
            bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &err));
        ASSERT_TRUE(doc) << err.message;
        ASSERT_TRUE(mongoc_collection_insert_one(coll->get(), doc.get(), nullptr, nullptr, &err)) << err.message;
    }

    // The version record as {"version", "dirty"}; null when there is none.
    nlohmann::json Record(const std::string& collection = "schema_migrations") const {
        const auto docs = StoredDocs(collection);
        if (docs.empty()) return nullptr;
        EXPECT_EQ(docs.size(), 1u);
        const auto d = nlohmann::json::parse(docs[0]);
        return {{"version", std::stoll(d["version"]["$numberLong"].get<std::string>())}, {"dirty", d["dirty"]}};
    }

    std::vector<std::string> IndexNames(const std::string& collection) const {
        std::vector<std::string> names;
        auto coll = mongo_.GetCollection(collection);
        if (!coll) return names;
        wren::mongo::CursorPtr cursor(mongoc_collection_find_indexes_with_opts(coll->get(), nullptr));
        const bson_t* doc;
        while (mongoc_cursor_next(cursor.get(), &doc)) {
            bson_iter_t it;
            if (bson_iter_init_find(&it, doc, "name")) names.emplace_back(bson_iter_utf8(&it, nullptr));
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

nlohmann::json record(int64_t version, bool dirty) { return {{"version", version}, {"dirty", dirty}}; }

// A file that appends its version to the "steps" list of one document.
std::string pushStep(int n) {
    return R"([{"update": "log", "updates": [{"q": {"_id": "steps"}, "u": {"$push": {"seq": {"$numberInt": ")" +
           std::to_string(n) + R"("}}}, "upsert": true}]}])";
}

}  // namespace

// Versions 1, 2 and 10 run in that order, a down-only version is recorded without running,
// and a second start finds nothing to do.
TEST_F(Migrations, AppliesUpFilesInVersionOrder) {
    TempDir dir;
    dir.Write("10_ten.up.json", pushStep(10));
    dir.Write("2_two.up.json", pushStep(2));
    dir.Write("1_one.up.json", pushStep(1));
    dir.Write("1_one.down.json", R"([{"drop": "log"}])");
    dir.Write("11_down_only.down.json", R"([{"drop": "log"}])");
    dir.Write("12_nested/13_below.up.json", pushStep(13));  // subdirectories are skipped
    dir.Write("README.md", "not a migration");

    const ProcResult first = Start(Entry(dir));
    EXPECT_EQ(first.out.substr(0, first.out.find('{')),
              "mongo_migrations_dbs:  [" + Entry(dir) + "]\nmongo_migrations_file_source:  file://" +
                  dir.Path().string() +
                  "\nmongo-migration applied=> 1 1_one.up.json\nmongo-migration applied=> 2 2_two.up.json\n"
                  "mongo-migration applied=> 10 10_ten.up.json\nmongo-migration applied=> 11 (no up file)\n");
    EXPECT_NE(first.out.find(kWentOn), std::string::npos) << first.out << first.err;
    ASSERT_EQ(StoredDocs("log").size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(StoredDocs("log")[0])["seq"],
              nlohmann::json::parse(R"([{"$numberInt":"1"},{"$numberInt":"2"},{"$numberInt":"10"}])"));
    EXPECT_EQ(Record(), record(11, false));

    const ProcResult second = Start(Entry(dir));
    EXPECT_NE(second.out.find("\nmongo-migration up err=>no change\n"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("mongo-migration applied=>"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find(kWentOn), std::string::npos);
}

// What an apply step that cannot go on prints, each behind the up prefix; start-up goes on.
TEST_F(Migrations, ApplyStepRefusals) {
    struct Case {
        const char* claim;
        std::vector<std::string> files;
        std::optional<std::string> record;
        std::string line;  // after "mongo-migration up err=>"
    };
    const std::string notFound = "No such file or directory";
    const Case cases[] = {
        {"an empty directory without record: the first version is not found", {}, std::nullopt, "first file://"},
        {"an empty directory with a record",
         {},
         R"({"version": 3, "dirty": false})",
         "no migration found for version 3: " + notFound},
        {"a record whose version has no file",
         {"1_a.up.json", "2_b.up.json"},
         R"({"version": 5, "dirty": false})",
         "no migration found for version 5: " + notFound},
        {"an up-to-date record", {"1_a.up.json"}, R"({"version": {"$numberLong": "1"}, "dirty": false})", "no change"},
        {"a dirty record",
         {"1_a.up.json", "2_b.up.json"},
         R"({"version": 1, "dirty": true})",
         "Dirty database version 1. Fix and force version."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claim);
        TempDir dir;
        for (const auto& f : c.files) dir.Write(f, pushStep(1));
        mongo_.Database = wren::e2e::UniqueName("mig");
        if (c.record) Insert("schema_migrations", *c.record);
        const ProcResult r = Start(Entry(dir));
        const std::string prefix = "\nmongo-migration up err=>" + c.line;
        EXPECT_NE(r.out.find(prefix), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kWentOn), std::string::npos) << r.err;
        EXPECT_TRUE(StoredDocs("log").empty());
        TearDown();
    }
}

// A failing command stops its file and leaves the record dirty; the next start applies nothing.
TEST_F(Migrations, FailingCommandLeavesTheRecordDirty) {
    TempDir dir;
    dir.Write("1_ok.up.json", pushStep(1));
    dir.Write("2_bad.up.json",
              R"([{"insert": "other", "documents": [{"a": {"$numberInt": "1"}}]}, {"noSuchCommand": 1}])");
    dir.Write("3_later.up.json", pushStep(3));

    const ProcResult first = Start(Entry(dir));
    EXPECT_NE(first.out.find("\nmongo-migration up err=>failed to execute command:{ \"noSuchCommand\" : "
                             "{ \"$numberInt\" : \"1\" } } in line 0:  (details: "),
              std::string::npos)
        << first.out;
    // The line names the file and the version, as a file the parser refused does.
    const size_t at = first.out.find("\nmongo-migration up err=>failed to execute command:");
    ASSERT_NE(at, std::string::npos) << first.out;
    const std::string line = first.out.substr(at + 1, first.out.find('\n', at + 1) - at - 1);
    EXPECT_TRUE(line.ends_with(" (file " + (dir.Path() / "2_bad.up.json").string() + ", version 2)")) << line;
    EXPECT_EQ(Record(), record(2, true));
    EXPECT_EQ(StoredDocs("other").size(), 1u);  // the commands before the failing one ran

    const ProcResult second = Start(Entry(dir));
    EXPECT_NE(second.out.find("\nmongo-migration up err=>Dirty database version 2. Fix and force version.\n"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(Record(), record(2, true));
    EXPECT_EQ(nlohmann::json::parse(StoredDocs("log")[0])["seq"].size(), 1u);
}

// The repair with wren's own command: once file 2 is mended, forcing the record to 1 makes
// the next start run 2 and then 3; a version the directory does not hold, or several
// databases, are refused and change nothing.
TEST_F(Migrations, ForceRepairsADirtyRecord) {
    TempDir dir;
    dir.Write("1_ok.up.json", pushStep(1));
    dir.Write("2_bad.up.json", R"([{"noSuchCommand": 1}])");
    dir.Write("3_later.up.json", pushStep(3));
    (void)Start(Entry(dir));
    ASSERT_EQ(Record(), record(2, true));

    auto force = [&](std::vector<std::string> args, const std::string& migrations) {
        wren::e2e::ProcOptions o{.binary = WREN_BINARY, .args = std::move(args)};
        o.env["MONGO_MIGRATIONS"] = migrations;
        auto r = wren::e2e::RunProcess(std::move(o), std::chrono::seconds(60));
        EXPECT_TRUE(r.has_value());
        return r ? *r : ProcResult{};
    };
    const struct {
        const char* claim;
        std::vector<std::string> args;
        std::string migrations;
        const char* err;
    } refusals[] = {
        {"a version the directory does not hold", {"-migrate-force", "7"}, Entry(dir), "holds no version 7"},
        {"two databases", {"-migrate-force", "1"}, Entry(dir) + "&&" + Entry(dir), "names 2 databases"},
    };
    for (const auto& tc : refusals) {
        const ProcResult r = force(tc.args, tc.migrations);
        EXPECT_EQ(r.exitCode, 2) << tc.claim;
        EXPECT_NE(r.err.find(tc.err), std::string::npos) << tc.claim << ": " << r.err;
        EXPECT_EQ(Record(), record(2, true)) << tc.claim;
    }

    dir.Write("2_bad.up.json", pushStep(2));
    const ProcResult forced = force({"-migrate-force", "1"}, Entry(dir));
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_NE(forced.out.find("mongo-migration forced=> 1 (was 2 dirty)\n"), std::string::npos) << forced.out;
    EXPECT_EQ(Record(), record(1, false));
    (void)Start(Entry(dir));
    EXPECT_EQ(Record(), record(3, false));
    EXPECT_EQ(nlohmann::json::parse(StoredDocs("log")[0])["seq"].size(), 3u);  // 1, then 2 and 3
}

// File contents that are not one array of command documents are refused before anything
// runs, with the parser's words, the file and the version.
TEST_F(Migrations, ContentThatIsNotAnArrayOfDocuments) {
    for (const char* content : {R"({"0": {"ping": 1}})", R"([{"ping": 1}, 2])", "[{\"ping\": 1}"}) {
        SCOPED_TRACE(content);
        TempDir dir;
        dir.Write("1_ok.up.json", "[]");
        dir.Write("007_x.up.json", content);
        mongo_.Database = wren::e2e::UniqueName("mig");
        const ProcResult r = Start(Entry(dir));
        const size_t at = r.out.find("\nmongo-migration up err=>unmarshaling json error: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
        EXPECT_TRUE(line.ends_with(" (file " + (dir.Path() / "007_x.up.json").string() + ", version 7)")) << line;
        EXPECT_EQ(Record(), record(7, true));
        TearDown();
    }
}

// A write the server refuses although it answers "ok" (a duplicate key) fails its command:
// the record stays dirty, the failure line carries the server's words, nothing after it runs.
TEST_F(Migrations, RefusedWriteLeavesTheRecordDirty) {
    TempDir dir;
    dir.Write("1_seed.up.json", R"([{"insert": "other", "documents": [{"_id": "a"}]}])");
    dir.Write("2_dup.up.json", R"([{"insert": "other", "documents": [{"_id": "b"}]},
                                   {"insert": "other", "documents": [{"_id": "a"}]},
                                   {"insert": "other", "documents": [{"_id": "c"}]}])");
    dir.Write("3_later.up.json", pushStep(3));

    const ProcResult r = Start(Entry(dir));
    // Both servers start the text so; MongoDB names the index and the key after it.
    EXPECT_NE(r.out.find("\nmongo-migration up err=>failed to execute command:{ \"insert\" : \"other\", "
                         "\"documents\" : [ { \"_id\" : \"a\" } ] } in line 0:  (details: E11000 duplicate key error"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(kWentOn), std::string::npos);
    EXPECT_EQ(Record(), record(2, true));
    EXPECT_EQ(StoredDocs("other").size(), 2u);  // "a" and "b"; "c" never ran
    EXPECT_TRUE(StoredDocs("log").empty());
}

// The test database has no transactions: transaction mode refuses to start a file there.
TEST_F(Migrations, TransactionModeNeedsTransactions) {
    TempDir dir;
    dir.Write("1_one.up.json", R"([{"create": "made"}])");
    const ProcResult r = Start(Entry(dir, "x-transaction-mode=true"));
    EXPECT_NE(r.out.find("\nmongo-migration up err=>failed to start transaction in line 0:  (details: "),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(IndexNames("made").empty());  // nothing of the file ran
    EXPECT_EQ(Record(), record(1, true));
}

// The runner's own options are read and taken out of the URL: the driver never warns of them.
TEST_F(Migrations, RunnerOptionsStayOutOfTheDriver) {
    TempDir dir;
    dir.Write("1_one.up.json", pushStep(1));
    const std::string query =
        "x-migrations-collection=my_versions&x-advisory-lock-collection=my_lock&x-advisory-locking=T"
        "&x-advisory-lock-timeout=3&x-advisory-lock-timout-interval=1&x-transaction-mode=0&appname=mig";
    const ProcResult r = Start(Entry(dir, query));
    EXPECT_EQ((r.out + r.err).find("WARNING"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(Record("my_versions"), record(1, false));
    EXPECT_EQ(IndexNames("my_lock"), (std::vector<std::string>{"_id_", "lock_unique_key"}));
    EXPECT_TRUE(StoredDocs("my_lock").empty());  // released
}

// Entries and URLs that stop start-up with exit status 2, the text on standard error.
TEST_F(Migrations, StartUpStops) {
    TempDir dir;
    const std::string url = Url();
    struct Case {
        const char* claim;
        std::string value;
        std::string err;
    };
    const Case cases[] = {
        {"an entry without \"==\"", dir.Path().string(), "mongo-migration config err=>" + dir.Path().string()},
        {"a URL with \"==\" inside", "d==mongodb://u:hidd3n@127.0.0.1:1/db?a==b",
         "mongo-migration config err=>d==mongodb://u:******@127.0.0.1:1/db?a==b"},
        {"a URL without database", "d==" + wren::e2e::StackMongo() + "/?x-advisory-locking=false",
         "mongo-migration open err=>no database name"},
        {"both interval names", "d==" + url + "?x-advisory-lock-timeout-interval=1&x-advisory-lock-timout-interval=2",
         "mongo-migration open err=>both x-advisory-lock-timeout-interval and x-advisory-lock-timout-interval were "
         "specified"},
        {"a truth value that does not parse", "d==" + url + "?x-advisory-locking=yes",
         "mongo-migration open err=>parsing x-advisory-locking \"yes\""},
        {"a time that does not parse", "d==" + url + "?x-advisory-lock-timeout=1.5",
         "mongo-migration open err=>parsing x-advisory-lock-timeout \"1.5\""},
        {"a password the driver quotes whole", "d==mongodb://u:hidd3n:x@127.0.0.1:1/db?",
         "mongo-migration open err=>Password \"******\" must not have unescaped chars"},
        {"a password whose tail the driver reads as a host",
         "d==mongodb://u:hidd3n@hidd3ntail:9@127.0.0.1:1/db?serverSelectionTimeoutMS=300",
         "mongo-migration open err=>No suitable servers found"},
        {"a directory that does not exist", dir.Path().string() + "/none==" + url,
         "mongo-migration new instance err=>open " + dir.Path().string() + "/none: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claim);
        const ProcResult r = Start(c.value);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(r.out.find(kWentOn), std::string::npos) << r.out;
        EXPECT_EQ((r.out + r.err).find("hidd3n"), std::string::npos) << r.out << r.err;
    }
}

// 010 and 10 are one version: two up files of it are refused.
TEST_F(Migrations, DuplicateVersion) {
    TempDir dir;
    dir.Write("10_a.up.json", "[]");
    dir.Write("010_b.up.json", "[]");
    const ProcResult r = Start(Entry(dir));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.starts_with("mongo-migration new instance err=>duplicate migration file: 010_b.up.json") ||
                r.err.starts_with("mongo-migration new instance err=>duplicate migration file: 10_a.up.json"))
        << r.err;
}

// A lock whose holder is gone (its renewal time is a lease old, or it has none and was taken
// long ago) is taken over at the next start, with a line naming that holder; the
// migrations then apply and the lock is released.
TEST_F(Migrations, StaleLeaseIsTakenOver) {
    struct Case {
        const char* claim;
        std::string lock;
    };
    const Case cases[] = {
        {"a lease renewed long ago",
         R"({"locking_key": 0, "pid": 4242, "hostname": "gone-host", "created_at": {"$date": {"$numberLong": "0"}},)"
         R"( "renewed_at": {"$date": {"$numberLong": "1000"}}})"},
        {"a lock without renewal time, taken long ago",
         R"({"locking_key": 0, "pid": 4242, "hostname": "gone-host", "created_at": {"$date": {"$numberLong": "0"}}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claim);
        TempDir dir;
        dir.Write("1_one.up.json", pushStep(1));
        mongo_.Database = wren::e2e::UniqueName("mig");
        Insert("migrate_advisory_lock", c.lock);
        const ProcResult r = Start(Entry(dir, "x-advisory-lock-timeout=1"));
        EXPECT_NE(r.out.find("\nmongo-migration lock taken over=> from pid 4242 on host gone-host (not renewed for "),
                  std::string::npos)
            << r.out << r.err;
        EXPECT_NE(r.out.find("\nmongo-migration applied=> 1 1_one.up.json\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kWentOn), std::string::npos) << r.err;
        EXPECT_EQ(Record(), record(1, false));
        EXPECT_TRUE(StoredDocs("migrate_advisory_lock").empty());
        TearDown();
    }
}

// A lock its holder keeps renewing is waited for past the lock time-out and the lease; once
// it is released the waiting copy takes it and applies the migrations.
TEST_F(Migrations, LiveLeaseIsWaitedFor) {
    TempDir dir;
    dir.Write("1_one.up.json", pushStep(1));
    InsertLiveLock();
    auto p = Launch(Entry(dir, "x-advisory-lock-timeout=1&x-advisory-lock-lease=1"));
    const auto early = RenewWhileRunning(p, 3s);
    ASSERT_FALSE(early) << early->out << early->err;
    EXPECT_EQ(Record(), nullptr);
    EXPECT_EQ(p.Stdout().find("taken over"), std::string::npos) << p.Stdout();

    {
        auto coll = mongo_.GetCollection("migrate_advisory_lock");
        wren::mongo::BsonPtr all(bson_new());
        bson_error_t err;
        ASSERT_TRUE(mongoc_collection_delete_many(coll->get(), all.get(), nullptr, nullptr, &err)) << err.message;
    }
    const auto r = p.WaitFor(30s);
    ASSERT_TRUE(r);
    EXPECT_NE(r->out.find("\nmongo-migration applied=> 1 1_one.up.json\n"), std::string::npos) << r->out;
    EXPECT_NE(r->out.find(kWentOn), std::string::npos) << r->err;
    EXPECT_EQ(Record(), record(1, false));
}

// A copy still waiting for a live holder when the wait time-out passes stops start-up,
// saying who holds the lock: it never serves on a database that is still migrating.
TEST_F(Migrations, WaitTimeOutStopsStartUp) {
    TempDir dir;
    dir.Write("1_one.up.json", pushStep(1));
    InsertLiveLock();
    const auto started = std::chrono::steady_clock::now();
    auto p = Launch(Entry(dir, "x-advisory-lock-timeout=1&x-advisory-lock-lease=1&x-migrate-wait-timeout=2"));
    const auto r = RenewWhileRunning(p, 30s);
    ASSERT_TRUE(r);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(r->exitCode, 2);
    EXPECT_TRUE(
        r->err.starts_with("mongo-migration open err=>can't acquire lock\n"
                           "migration lock held by pid 4343 on host live-host, taken "))
        << r->err;
    EXPECT_NE(r->err.find("delete the documents of collection migrate_advisory_lock in database " + mongo_.Database),
              std::string::npos);
    EXPECT_EQ(r->out.find(kWentOn), std::string::npos);
    EXPECT_EQ(Record(), nullptr);
}

// Three copies start at once on an empty database whose migration is held at the database
// for longer than the lease and the lock time-out: the holder's renewals keep the others
// waiting, the migration runs once, and every copy goes on only with the newest version
// recorded (the others find "no change" under the lock).
TEST_F(Migrations, CopiesStartingTogetherMigrateOnce) {
    constexpr const char* kMarker = "slowmarkruns";
    const std::string mongo = wren::e2e::StackMongo();
    auto proxy = wren::e2e::HoldingProxy::Start(static_cast<uint16_t>(std::stoi(mongo.substr(mongo.rfind(':') + 1))),
                                                kMarker);
    ASSERT_TRUE(proxy);
    TempDir dir;
    dir.Write("1_one.up.json", pushStep(1));
    dir.Write("2_slow.up.json",
              std::string(R"([{"update": ")") + kMarker +
                  R"(", "updates": [{"q": {"_id": "n"}, "u": {"$inc": {"n": 1}}, "upsert": true}]}])");
    const std::string entry = dir.Path().string() + "==mongodb://127.0.0.1:" + std::to_string(proxy->Port()) + "/" +
                              mongo_.Database + "?x-advisory-lock-timeout=1&x-advisory-lock-lease=1";
    std::vector<wren::e2e::Process> copies;
    for (int i = 0; i < 3; ++i) copies.push_back(Launch(entry));

    ASSERT_TRUE(proxy->WaitHeld(30s)) << copies[0].Stdout() << copies[1].Stdout() << copies[2].Stdout();
    // Three leases long: a holder that did not renew would be taken over and its migration run again.
    EXPECT_FALSE(proxy->WaitHeld(3s, 2));
    for (auto& c : copies) EXPECT_FALSE(c.WaitFor(0ms)) << c.Stderr();
    proxy->Release();

    int applied = 0;
    for (auto& c : copies) {
        const auto r = c.WaitFor(30s);
        ASSERT_TRUE(r);
        const size_t wentOn = r->out.find(kWentOn);
        ASSERT_NE(wentOn, std::string::npos) << r->out << r->err;
        const std::string before = r->out.substr(0, wentOn);
        if (before.find("\nmongo-migration applied=> 2 2_slow.up.json\n") != std::string::npos) {
            ++applied;
        } else {
            EXPECT_NE(before.find("\nmongo-migration up err=>no change\n"), std::string::npos) << r->out;
        }
    }
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(proxy->PeakHeld(), 1);
    EXPECT_EQ(Record(), record(2, false));
    ASSERT_EQ(StoredDocs(kMarker).size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(StoredDocs(kMarker)[0])["n"], nlohmann::json::parse(R"({"$numberInt":"1"})"));
    EXPECT_TRUE(StoredDocs("migrate_advisory_lock").empty());
}

// The version record is replaced in place, one document from the first version on (a
// record dropped and inserted again would get a new _id, and be missing in between).
TEST_F(Migrations, VersionRecordIsReplacedInPlace) {
    TempDir dir;
    dir.Write("1_one.up.json", pushStep(1));
    Start(Entry(dir));
    ASSERT_EQ(StoredDocs("schema_migrations").size(), 1u);
    const auto first = nlohmann::json::parse(StoredDocs("schema_migrations")[0])["_id"];
    dir.Write("2_two.up.json", pushStep(2));
    dir.Write("3_three.up.json", pushStep(3));
    Start(Entry(dir));
    EXPECT_EQ(Record(), record(3, false));
    EXPECT_EQ(nlohmann::json::parse(StoredDocs("schema_migrations")[0])["_id"], first);
}

// Without the variable, or with it empty, nothing is printed and nothing is opened.
TEST_F(Migrations, UnsetOrEmptyDoesNothing) {
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        const ProcResult r = Start(value);
        EXPECT_TRUE(r.out.starts_with("{")) << r.out;
        EXPECT_EQ(r.out.find("mongo"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kWentOn), std::string::npos);
    }
}

// The shipped index set applies to an empty database, and then there is nothing more to do.
TEST_F(Migrations, ShippedIndexSet) {
    const std::string entry = std::string(WREN_SOURCE_DIR) + "/migrations==" + Url();
    const ProcResult first = Start(entry);
    EXPECT_EQ(first.out.find("mongo-migration up err=>"), std::string::npos) << first.out;
    EXPECT_EQ(first.out.find("WARNING"), std::string::npos) << first.out;
    EXPECT_EQ(Record()["dirty"], false);
    using Names = std::vector<std::string>;
    EXPECT_EQ(IndexNames("category"), (Names{"_id_", "pid_1_sort_1_createTime_1", "sort_1_createTime_1"}));
    EXPECT_EQ(IndexNames("article"), (Names{"_id_", "cid_1_sort_1_createTime_-1", "sort_1_createTime_-1"}));
    EXPECT_EQ(IndexNames("banner"), (Names{"_id_", "isHome_1_sort_1_createTime_-1", "sort_1_createTime_-1"}));
    EXPECT_EQ(IndexNames("report"), (Names{"_id_", "createTime_-1"}));
    // The kept answers of retried writes expire by their creation time.
    EXPECT_EQ(IndexNames("idempotency_keys"), (Names{"_id_", "createdAt_1"}));
    // The media library: one record per path, listed newest first, by type, found by a derivative.
    EXPECT_EQ(IndexNames("media"),
              (Names{"_id_", "createTime_-1", "derivatives.path_1", "path_1", "type_1_createTime_-1"}));

    const ProcResult second = Start(entry);
    EXPECT_NE(second.out.find("\nmongo-migration up err=>no change\n"), std::string::npos) << second.out;
}
