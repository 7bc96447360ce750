// Migrations at start, run as an operator does: build/wren with "MONGO_MIGRATIONS" set,
// against the stack's database. The configuration file is missing on purpose, so a start
// that gets past the migrations ends right after them at the configuration step.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../support/temp_dir.hpp"
#include "repo_fixture.hpp"
#include "support/process.hpp"

namespace {

using wren::e2e::ProcResult;
using wren::test::TempDir;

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

    void Insert(const std::string& collection, const std::string& json) {
        auto coll = mongo_.GetCollection(collection);
        ASSERT_TRUE(coll) << coll.error().Text();
        bson_error_t err;
        wren::mongo::BsonPtr doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                                    static_cast<ssize_t>(json.size()), &err));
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
        {"an empty directory with a record", {}, R"({"version": 3, "dirty": false})",
         "no migration found for version 3: " + notFound},
        {"a record whose version has no file", {"1_a.up.json", "2_b.up.json"}, R"({"version": 5, "dirty": false})",
         "no migration found for version 5: " + notFound},
        {"an up-to-date record", {"1_a.up.json"}, R"({"version": {"$numberLong": "1"}, "dirty": false})",
         "no change"},
        {"a dirty record", {"1_a.up.json", "2_b.up.json"}, R"({"version": 1, "dirty": true})",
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
    EXPECT_EQ(Record(), record(2, true));
    EXPECT_EQ(StoredDocs("other").size(), 1u);  // the commands before the failing one ran

    const ProcResult second = Start(Entry(dir));
    EXPECT_NE(second.out.find("\nmongo-migration up err=>Dirty database version 2. Fix and force version.\n"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(Record(), record(2, true));
    EXPECT_EQ(nlohmann::json::parse(StoredDocs("log")[0])["seq"].size(), 1u);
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

// A lock left behind by a process that is gone stops start-up after the lock time-out, and
// says who holds it.
TEST_F(Migrations, StaleLockStopsStartUp) {
    TempDir dir;
    dir.Write("1_one.up.json", pushStep(1));
    Insert("migrate_advisory_lock",
           R"({"locking_key": 0, "pid": 4242, "hostname": "gone-host", "created_at": {"$date": {"$numberLong": "0"}}})");
    const auto started = std::chrono::steady_clock::now();
    const ProcResult r = Start(Entry(dir, "x-advisory-lock-timeout=1"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.starts_with("mongo-migration open err=>can't acquire lock\n"
                                  "migration lock held by pid 4242 on host gone-host, taken "))
        << r.err;
    EXPECT_NE(r.err.find("delete the documents of collection migrate_advisory_lock in database " + mongo_.Database),
              std::string::npos);
    EXPECT_EQ(Record(), nullptr);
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

    const ProcResult second = Start(entry);
    EXPECT_NE(second.out.find("\nmongo-migration up err=>no change\n"), std::string::npos) << second.out;
}
