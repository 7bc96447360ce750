// The operator-facing text rules of the migrations: entries, runner options, file names
// and file contents.
#include <gtest/gtest.h>

#include "migrate/commands.hpp"
#include "migrate/config.hpp"
#include "migrate/migrate.hpp"
#include "migrate/source.hpp"
#include "store/mongo.hpp"

namespace {

using namespace wren::migrate;
using namespace std::chrono_literals;

// Entries split on every "&&", and each on every "==", directory first.
TEST(MigrateEntries, Splitting) {
    EXPECT_EQ(SplitEntries("a==u1&&b==u2"), (std::vector<std::string>{"a==u1", "b==u2"}));
    // Empty pieces are kept: two separators after the first entry give three entries, the last two
    // empty.
    EXPECT_EQ(SplitEntries("a==u1&&&&"), (std::vector<std::string>{"a==u1", "", ""}));
    struct Case {
        const char* entry;
        // No value means the entry must be refused.
        std::optional<std::pair<std::string, std::string>> parts;
    };
    // An entry needs exactly one "==". A second one inside the URL gives three pieces and is
    // refused rather than being taken as part of the URL.
    const Case cases[] = {
        {"dir==mongodb://h/db", std::pair{"dir", "mongodb://h/db"}},
        {"==mongodb://h/db", std::pair{"", "mongodb://h/db"}},  // the working directory
        {"dir", std::nullopt},
        {"dir==mongodb://h/db?a==b", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto e = ParseEntry(c.entry);
        // Stops the test on a mismatch, so that below a parsed entry guarantees that the row has
        // expected parts to dereference.
        ASSERT_EQ(e.has_value(), c.parts.has_value()) << c.entry;
        if (e) {
            EXPECT_EQ(std::pair(e->dir, e->url), *c.parts) << c.entry;
        }
    }
    // Only the password is masked; directory, user and host stay readable.
    EXPECT_EQ(Printable("d==mongodb://u:pw@h/db"), "d==mongodb://u:******@h/db");
}

// The runner's "x-" options leave the URL; everything else stays in its place.
TEST(MigrateOptions, TakenOutOfTheUrl) {
    // The runner options are a list of pairs, so the comparison also checks that they keep their
    // order in the URL.
    struct Case {
        const char* url;
        const char* driverUrl;
        std::vector<std::pair<std::string, std::string>> runner;
    };
    // A "?" with nothing left behind it goes too. Option values are percent-decoded, so "v%5F1"
    // arrives as "v_1", and an option without "=" is reported with an empty value instead of being
    // lost.
    const Case cases[] = {
        {"mongodb://h/db", "mongodb://h/db", {}},
        {"mongodb://h/db?", "mongodb://h/db", {}},
        {"mongodb://h/db?x-advisory-locking=false", "mongodb://h/db", {{"x-advisory-locking", "false"}}},
        {"mongodb://u:p@h1,h2/db?replicaSet=rs&x-migrations-collection=v%5F1&appname=a&x-transaction-mode",
         "mongodb://u:p@h1,h2/db?replicaSet=rs&appname=a",
         {{"x-migrations-collection", "v_1"}, {"x-transaction-mode", ""}}},
    };
    for (const Case& c : cases) {
        const SplitUrl s = SplitRunnerOptions(c.url);
        EXPECT_EQ(s.url, c.driverUrl) << c.url;
        EXPECT_EQ(s.runnerOptions, c.runner) << c.url;
    }
}

// Truth and number forms, defaults for what is absent, empty, zero or less, and the refusals.
TEST(MigrateOptions, Reading) {
    const auto defaults = ReadOptions({});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->migrationsCollection, "schema_migrations");
    EXPECT_EQ(defaults->lockCollection, "migrate_advisory_lock");
    EXPECT_FALSE(defaults->transactionMode);
    EXPECT_TRUE(defaults->locking);
    EXPECT_EQ(defaults->lockTimeout, 15s);
    EXPECT_EQ(defaults->lockInterval, 10s);

    // The interval is given here under the spelling "timout", which is accepted as well as
    // "timeout". A leading plus sign is allowed in numbers, and the empty lock collection falls
    // back to its default.
    const auto set = ReadOptions({{"x-transaction-mode", "T"},
                                  {"x-advisory-locking", "False"},
                                  {"x-advisory-lock-timeout", "+3"},
                                  {"x-advisory-lock-timout-interval", "2"},
                                  {"x-migrations-collection", "v"},
                                  {"x-advisory-lock-collection", ""}});
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->transactionMode);
    EXPECT_FALSE(set->locking);
    EXPECT_EQ(set->lockTimeout, 3s);
    EXPECT_EQ(set->lockInterval, 2s);
    EXPECT_EQ(set->migrationsCollection, "v");
    EXPECT_EQ(set->lockCollection, "migrate_advisory_lock");

    // Uses the other spelling of the interval, so both names are shown to reach lockInterval.
    const auto nonPositive = ReadOptions(
        {{"x-advisory-lock-timeout", "0"}, {"x-advisory-lock-timeout-interval", "-4"}});
    ASSERT_TRUE(nonPositive);
    EXPECT_EQ(nonPositive->lockTimeout, 15s);
    EXPECT_EQ(nonPositive->lockInterval, 10s);

    // A time no clock can add to is held to a century.
    const auto huge = ReadOptions({{"x-advisory-lock-timeout", "9223372036854775807"}});
    ASSERT_TRUE(huge);
    // The value given is the largest signed 64-bit number; a deadline made from that many seconds
    // would overflow the clock's range. The cap counts years of 365 days, which is 876000 hours.
    EXPECT_EQ(huge->lockTimeout, std::chrono::hours(24 * 365 * 100));

    struct Refusal {
        std::vector<std::pair<std::string, std::string>> given;
        const char* error;
    };
    // Giving both spellings of the interval is refused even when their values agree. A number with
    // a unit, such as "5s", is refused rather than read as 5.
    const Refusal refusals[] = {
        {{{"x-advisory-lock-timeout-interval", "1"}, {"x-advisory-lock-timout-interval", "1"}},
         "both x-advisory-lock-timeout-interval and x-advisory-lock-timout-interval were specified"},
        {{{"x-transaction-mode", "yes"}}, "parsing x-transaction-mode \"yes\": not a truth value"},
        {{{"x-advisory-lock-timeout", "5s"}}, "parsing x-advisory-lock-timeout \"5s\": not a decimal integer"},
    };
    for (const Refusal& r : refusals) {
        const auto o = ReadOptions(r.given);
        // The error is read only once the result is known to be a failure, so an accepted input
        // has to end the test here.
        ASSERT_FALSE(o) << r.error;
        EXPECT_EQ(o.error().Text(), r.error);
    }
}

// The lease's two options: defaults, values, zero or less as the default, refusals.
TEST(MigrateOptions, LeaseAndWait) {
    // Each row sets both options or neither, and both results are checked, so a value that landed
    // in the wrong field would show.
    struct Case {
        const char* claim;
        std::vector<std::pair<std::string, std::string>> given;
        std::chrono::seconds lease, wait;
    };
    const Case cases[] = {
        {"absent: 30 s of lease, 10 minutes of waiting", {}, 30s, 600s},
        {"both set", {{"x-advisory-lock-lease", "2"}, {"x-migrate-wait-timeout", "+7"}}, 2s, 7s},
        {"empty is absent", {{"x-advisory-lock-lease", ""}, {"x-migrate-wait-timeout", ""}}, 30s, 600s},
        {"zero or less is the default", {{"x-advisory-lock-lease", "0"}, {"x-migrate-wait-timeout", "-1"}}, 30s, 600s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claim);
        const auto o = ReadOptions(c.given);
        ASSERT_TRUE(o) << o.error().Text();
        EXPECT_EQ(o->lease, c.lease);
        EXPECT_EQ(o->waitTimeout, c.wait);
    }
    // The refusal names the option and quotes the value as it was given, so an operator can find
    // it in the URL.
    const auto lease = ReadOptions({{"x-advisory-lock-lease", "3s"}});
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().Text(), "parsing x-advisory-lock-lease \"3s\": not a decimal integer");
    const auto wait = ReadOptions({{"x-migrate-wait-timeout", "ten"}});
    ASSERT_FALSE(wait);
    EXPECT_EQ(wait.error().Text(), "parsing x-migrate-wait-timeout \"ten\": not a decimal integer");
}

// What a copy does with a lock someone else holds, from the renewal time and the deadline.
TEST(MigrateLease, Decision) {
    using std::chrono::system_clock;
    // A fixed moment keeps the verdicts independent of the machine's clock, and it is far enough
    // from the epoch to subtract the 48 hours of the oldest lock.
    const system_clock::time_point now{std::chrono::hours(500000)};
    // Two clocks are involved: renewedAgo is the age of the holder's time stamp by wall clock,
    // negative when the stamp lies ahead of ours, while unchangedFor is how long the stamp has
    // stood still on a steady clock.
    struct Case {
        const char* claim;
        system_clock::duration renewedAgo;
        std::chrono::steady_clock::duration unchangedFor;
        bool pastDeadline;
        LeaseStep step;
    };
    // The lease is 30 s and its end is inclusive: 29999 ms waits, 30 s takes over. A stamp 120 s
    // ahead would not look expired for another 150 s, so standing still for 30 s is enough by
    // itself. The deadline counts only while the holder seems alive: at 31 s the result is a
    // takeover even past the deadline.
    const Case cases[] = {
        {"renewed just now: wait", 1s, 1s, false, LeaseStep::Wait},
        {"renewed a moment before the lease ends: wait", 29999ms, 0s, false, LeaseStep::Wait},
        {"not renewed for the whole lease: take over", 30s, 0s, false, LeaseStep::TakeOver},
        {"a lock of long ago (a dead holder): take over", std::chrono::hours(48), 0s, false, LeaseStep::TakeOver},
        {"a renewal time ahead of our clock that stood still for a lease: take over", -120s, 30s, false,
         LeaseStep::TakeOver},
        {"a renewal time ahead of our clock, still moving: wait", -120s, 10s, false, LeaseStep::Wait},
        {"a live holder at the deadline: give up", 1s, 1s, true, LeaseStep::GiveUp},
        {"a gone holder at the deadline: still take over", 31s, 0s, true, LeaseStep::TakeOver},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claim);
        EXPECT_EQ(DecideLease({.now = now,
                               .renewedAt = now - c.renewedAgo,
                               .unchangedFor = c.unchangedFor,
                               .lease = 30s,
                               .pastDeadline = c.pastDeadline}),
                  c.step);
    }
}

// "<version>_<name>.<up|down>.<extension>", the version a 64-bit number, the name as long as it can be.
TEST(MigrateFileNames, Rule) {
    // No version means that the name is not a migration's; the direction is then not looked at.
    struct Case {
        const char* name;
        std::optional<uint64_t> version;
        Direction direction = Direction::Up;
    };
    // Leading zeros do not change the version, so "001" and "1" are the same number. The name runs
    // to the last direction that still has a dot after it: "3_a.up.b.down.json" has the name
    // "a.up.b" and goes down. Name and extension may both be empty, but "6_x.up" lacks the final
    // dot and does not match.
    const Case cases[] = {
        {"1_init.up.json", 1},
        {"001_init.up.json", 1},
        {"18446744073709551615_max.down.sql", 18446744073709551615u, Direction::Down},
        {"2_.up.", 2},
        {"3_a.up.b.down.json", 3, Direction::Down},
        {"4_x.UP.json", std::nullopt},
        {"5-x.up.json", std::nullopt},
        {"_x.up.json", std::nullopt},
        {"6_x.up", std::nullopt},
        {"README.md", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto f = ParseFileName(c.name);
        // The result has two layers: the outer one fails on an error, the inner one is empty for a
        // file that is simply not a migration, such as README.md.
        ASSERT_TRUE(f) << c.name;
        ASSERT_EQ(f->has_value(), c.version.has_value()) << c.name;
        if (!*f) continue;
        EXPECT_EQ((*f)->version, *c.version) << c.name;
        EXPECT_EQ((*f)->direction, c.direction) << c.name;
    }
    // The number is one past the 64-bit maximum. It has the shape of a migration, so it is an
    // error and not a file to pass over silently.
    EXPECT_FALSE(ParseFileName("18446744073709551616_over.up.json"));
}

// Only one array of documents is a file's content; an empty one runs nothing.
TEST(MigrateCommands, Content) {
    const auto two = ParseCommands(R"( [{"ping": {"$numberInt": "1"}}, {"create": "c"}] )");
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    bson_iter_t it;
    // An initialised iterator stands before the first element, so one step is needed to reach the
    // first key, which is the command's name in MongoDB. The iterator reads memory owned by the
    // vector, which must outlive it.
    ASSERT_TRUE(bson_iter_init(&it, (*two)[1].get()) && bson_iter_next(&it));
    EXPECT_STREQ(bson_iter_key(&it), "create");
    EXPECT_TRUE(ParseCommands("[]").value().empty());
    // The second text matters because BSON stores an array as a document with the keys "0", "1"
    // and so on; an object with such keys must still be refused. The last two have a complete
    // array followed by more text.
    const char* const bad[] = {
        "", "{\"0\": {\"ping\": 1}}", "[1]", "[{\"ping\": 1}, \"x\"]", "[{\"ping\": 1}", "[{] ", "[{}] {}", "[{}] x"};
    for (const char* text : bad) {
        const auto r = ParseCommands(text);
        ASSERT_FALSE(r) << text;
        // Only the prefix is compared, since the rest of the message varies with the kind of
        // damage.
        EXPECT_TRUE(r.error().Text().starts_with("unmarshaling json error: ")) << text;
    }
}

// Gives the caller an owning pointer. A bad text is recorded as a failure but does not stop the
// test, because the fatal assertions need a function that returns void; the pointer is then null.
wren::mongo::BsonPtr fromJson(const std::string& json) {
    bson_error_t err;
    wren::mongo::BsonPtr doc(
        bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &err));
    EXPECT_TRUE(doc) << err.message;
    return doc;
}

// A reply that says "ok" still fails the command when the server refused a write or could
// not meet the write concern; the first refusal is the one reported.
TEST(MigrateCommands, WriteFailuresInOkReplies) {
    struct Case {
        const char* claim;
        const char* reply;
        // The server's message and its code; no value means that the command went through.
        std::optional<std::pair<std::string, int>> failure;
    };
    // The mere presence of "writeErrors" is not a failure: an empty list passes. Where both kinds
    // are present, the write error wins over the write concern error. An entry without text or
    // code still counts and gets the stand-by text "a write failed" and code 0.
    const Case cases[] = {
        {"a clean write", R"({"n": 1, "ok": 1.0})", std::nullopt},
        {"an empty list of write errors", R"({"n": 1, "writeErrors": [], "ok": 1.0})", std::nullopt},
        {"a duplicate key",
         R"({"n": 0, "writeErrors": [{"index": 0, "code": 11000, "errmsg": "E11000 duplicate key error"}], "ok": 1})",
         std::pair{"E11000 duplicate key error", 11000}},
        {"the first of several",
         R"({"writeErrors": [{"index": 1, "code": 66, "errmsg": "immutable"}, {"index": 2, "code": 2, "errmsg": "b"}]})",
         std::pair{"immutable", 66}},
        {"a write concern not met",
         R"({"n": 1, "writeConcernError": {"code": 64, "errmsg": "waiting for replication timed out"}, "ok": 1})",
         std::pair{"waiting for replication timed out", 64}},
        {"a write error before a write concern error",
         R"({"writeErrors": [{"code": 11000, "errmsg": "dup"}], "writeConcernError": {"code": 64, "errmsg": "wc"}})",
         std::pair{"dup", 11000}},
        {"a write error without text", R"({"writeErrors": [{"index": 0}]})", std::pair{"a write failed", 0}},
    };
    for (const Case& c : cases) {
        // The owner is kept in a variable because WriteFailure is handed only the raw pointer.
        const auto reply = fromJson(c.reply);
        const auto failure = WriteFailure(reply.get());
        ASSERT_EQ(failure.has_value(), c.failure.has_value()) << c.claim;
        if (failure) {
            EXPECT_EQ(std::pair(failure->message, failure->code), *c.failure) << c.claim;
        }
    }
}

// A printed command never shows the password it sets; every other command is printed as it is.
TEST(MigrateCommands, PrintableCommand) {
    EXPECT_EQ(PrintableCommand(fromJson(R"({"createUser": "app", "pwd": "s3cret", "roles": []})").get()),
              R"({ "createUser" : "app", "pwd" : "******", "roles" : [  ] })");
    // The "pwd" here sits inside a document to be inserted, not beside a command that sets a
    // password, so it is printed unchanged.
    EXPECT_EQ(PrintableCommand(fromJson(R"({"insert": "c", "documents": [{"pwd": "kept"}]})").get()),
              R"({ "insert" : "c", "documents" : [ { "pwd" : "kept" } ] })");
}

// Whether a copy may serve on what the version record says, against the newest version of
// its directory.
TEST(MigrateSchema, ServingVerdict) {
    // An empty why means that the copy may serve; otherwise it is the full reason, ending in the
    // database's name in brackets.
    struct Row {
        const char* claim;
        SchemaRecord record;
        uint64_t newest;
        bool readyWhenDirty;
        std::string why;
    };
    // Dirt is judged before the version: version 6, dirty, against 7 reports the dirt and not the
    // missing version. Allowing a dirty record also lets it pass below the newest version, while a
    // clean 6 is still refused. A version above the newest is accepted, and a missing record
    // counts as version 0, which is enough only when the directory is empty.
    const Row rows[] = {
        {"at the newest", {true, 7, false}, 7, false, ""},
        {"past it (an older build in a rolling upgrade)", {true, 9, false}, 7, false, ""},
        {"dirty", {true, 7, true}, 7, false, "Dirty database version 7 (wren)"},
        {"dirty below the newest says dirty", {true, 6, true}, 7, false, "Dirty database version 6 (wren)"},
        {"dirty, allowed", {true, 6, true}, 7, true, ""},
        {"set back by a repair", {true, 6, false}, 7, false, "database version 6, this build needs 7 (wren)"},
        {"no record", {}, 7, false, "database version 0, this build needs 7 (wren)"},
        {"an empty directory needs nothing", {}, 0, false, ""},
    };
    for (const auto& r : rows) EXPECT_EQ(SchemaVerdict(r.record, r.newest, r.readyWhenDirty, "wren"), r.why) << r.claim;
    // Ties the flag in the rows above to the URL option that turns it on; without the option it
    // stays off.
    const auto allowed = ReadOptions({{"x-ready-when-dirty", "true"}});
    ASSERT_TRUE(allowed);
    EXPECT_TRUE(allowed->readyWhenDirty);
    EXPECT_FALSE(ReadOptions({})->readyWhenDirty);
}

}  // namespace
