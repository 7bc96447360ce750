// What migrations cost at start, against the stack's database (WREN_STACK_MONGO): applying
// 200 small files to an empty database, and one start on a database that is up to date
// (open, lock, read the directory and the record, "no change"), which every start pays.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "../tests/support/temp_dir.hpp"
#include "migrate/database.hpp"
#include "migrate/runner.hpp"
#include "migrate/source.hpp"

namespace {

using namespace wren;

// Both benchmarks write migration files to a temporary directory and pass through migrateOnce,
// which checks the outcome as well as doing the work. The first gives each iteration a new
// database, so all the files are due; the second applies its one file before timing and then
// repeats the start on that same database. Each drops the databases it timed.
constexpr int kFiles = 200;

// An unset variable reads as empty, which the benchmarks take as a reason to skip. Callers append
// "/" and a database name, so the value must not already end in either.
std::string stackMongo() {
    const char* v = std::getenv("WREN_STACK_MONGO");
    return v ? v : "";
}

// Process id and counter keep names apart between processes and between calls: in process 4242 the
// first two are bench_mig_4242_0 and bench_mig_4242_1.
std::string databaseName(const char* prefix) {
    static int counter = 0;
    return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

void dropDatabase(const std::string& name) {
    mongo::UriPtr uri(mongoc_uri_new((stackMongo() + "/" + name).c_str()));
    mongo::ClientPtr client(mongoc_client_new_from_uri(uri.get()));
    mongo::DatabasePtr db(mongoc_client_get_database(client.get(), name.c_str()));
    mongoc_database_drop(db.get(), nullptr);
}

// Opens, reads the directory and applies: one entry's whole work.
void migrateOnce(const test::TempDir& dir, const std::string& url, benchmark::State& state, bool upToDate) {
    // Both handles are local, so their release is part of the timed work too.
    auto db = migrate::Database::Open(url);
    auto source = migrate::Source::Open(dir.Path().string());
    if (!db || !source) {
        state.SkipWithError(db ? source.error().Text().c_str() : db.error().Text().c_str());
        return;
    }
    const Status st = migrate::Up(*source, **db);
    // An up-to-date database must answer with the error "no change", so success counts as a
    // failure there; otherwise any error does.
    if (upToDate ? (st || st.error().Text() != "no change") : !st) {
        state.SkipWithError(st ? "changes where none were due" : st.error().Text().c_str());
    }
}

void BM_Apply200SmallFiles(benchmark::State& state) {
    if (stackMongo().empty()) return state.SkipWithError("WREN_STACK_MONGO not set: eval \"$(scripts/stack env)\"");
    mongo::Init();
    test::TempDir dir;
    for (int i = 1; i <= kFiles; ++i) {
        // Numbering starts at 1, giving 1_step.up.json to 200_step.up.json, each inserting one
        // document.
        dir.Write(std::to_string(i) + "_step.up.json",
                  R"([{"insert": "steps", "documents": [{"n": {"$numberInt": ")" + std::to_string(i) + R"("}}]}])");
    }
    for (auto _ : state) {
        // Naming and dropping the database stay off the clock.
        state.PauseTiming();
        const std::string name = databaseName("bench_mig");
        state.ResumeTiming();
        migrateOnce(dir, stackMongo() + "/" + name, state, false);
        state.PauseTiming();
        dropDatabase(name);
        state.ResumeTiming();
    }
    // Five iterations make 1000 files, divided by the elapsed time.
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(kFiles) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Apply200SmallFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_StartOnUpToDateDatabase(benchmark::State& state) {
    if (stackMongo().empty()) return state.SkipWithError("WREN_STACK_MONGO not set: eval \"$(scripts/stack env)\"");
    mongo::Init();
    test::TempDir dir;
    dir.Write("1_init.up.json", R"([{"create": "things"}])");
    // The library may call this function several times while choosing an iteration count; a new
    // name keeps the first apply on an empty database.
    const std::string name = databaseName("bench_mig_current");
    const std::string url = stackMongo() + "/" + name;
    {
        auto db = migrate::Database::Open(url);
        auto source = migrate::Source::Open(dir.Path().string());
        if (!db || !source || !migrate::Up(*source, **db)) return state.SkipWithError("first apply failed");
    }
    // Nothing is due any more, so every pass must end in "no change".
    for (auto _ : state) migrateOnce(dir, url, state, true);
    dropDatabase(name);
}
BENCHMARK(BM_StartOnUpToDateDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
