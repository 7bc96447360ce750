/*
 * Opens one MongoDB database for migration and guards its version record with a lease lock kept in
 * the database itself. Open builds separate driver clients for the commands, the lock, the
 * renewals and the readiness reads, then takes the lock, reads the record and releases the lock to
 * prove that all of it works. After that a caller holds Lock around ReadVersion, SetVersion and
 * Run, and ends with Unlock. While locked, a background thread renews the lease through a client
 * of its own, and lockId_ ties the insert, the renewals and the delete together. PeekVersion stays
 * outside the lock and reads through its own client with short waits.
 */
#include "migrate/database.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "migrate/commands.hpp"
#include "store/lease.hpp"
#include "util/console.hpp"
#include "util/redact.hpp"
#include "util/timefmt.hpp"

namespace wren::migrate {
namespace {

using namespace std::chrono_literals;

// Set as socket, connect and server selection time-out on both lock clients, so a lock call to a
// silent server fails instead of hanging.
constexpr auto kLockCallDeadline = 5s;
// The first base of the pauses in Lock, which then grows by half each round up to the lock
// interval.
constexpr auto kFirstPause = 500ms;
// Each wait of a readiness read: well within the probe's 0.8 s.
constexpr int32_t kPeekMillis = 250;

// The form of the database errors of the runner: what failed, and the server's or the
// driver's words (which may quote a piece of the URL's password).
Error dbError(std::string_view what, std::string_view details, int code) {
    // The details are scrubbed here, so callers may pass the driver's text as it came.
    return Error(fmt::format("{} in line 0:  (details: {})", what, redact::Scrub(details)), code);
}
Error dbError(std::string_view what, const bson_error_t& err) {
    return dbError(what, err.message, static_cast<int>(err.code));
}

// An integer member of any of the three number types.
std::optional<int64_t> integerOf(const bson_t* doc, const char* key) {
    bson_iter_t it;
    // A missing member and one of another type both give nothing, so each caller picks its own
    // default; a double loses its fraction.
    if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_NUMBER(&it)) return std::nullopt;
    return bson_iter_as_int64(&it);
}

mongo::CollectionPtr collectionOf(mongoc_client_t* client, const std::string& db, const std::string& name) {
    return mongo::CollectionPtr(mongoc_client_get_collection(client, db.c_str(), name.c_str()));
}

}  // namespace

Result<std::unique_ptr<Database>> Database::Open(std::string_view url) {
    mongo::Init();
    redact::RegisterUrlPasswords(url);  // before the driver can quote the URL in its errors
    // The driver parses only the URL that is left; the runner's options are read from their own
    // part further down.
    const SplitUrl split = SplitRunnerOptions(url);
    bson_error_t err;
    mongo::UriPtr uri(mongoc_uri_new_with_error(split.url.c_str(), &err));
    if (!uri) return Fail(mongo::FromBson(err));
    // The name points into the URI object, so it is copied into name_ while that object still
    // lives.
    const char* name = mongoc_uri_get_database(uri.get());
    if (name == nullptr || *name == '\0') return Fail("no database name");
    auto options = ReadOptions(split.runnerOptions);
    if (!options) return Fail(options.error());

    // The constructor is private, which std::make_unique cannot reach.
    std::unique_ptr<Database> db(new Database());
    db->options_ = std::move(*options);
    db->name_ = name;
    db->client_.reset(mongoc_client_new_from_uri_with_error(uri.get(), &err));
    if (!db->client_) return Fail(mongo::FromBson(err));
    mongoc_client_set_error_api(db->client_.get(), MONGOC_ERROR_API_VERSION_2);

    // Creating a client does not connect it; this command is the first to reach the server, so a
    // wrong address or login shows up here.
    mongo::BsonPtr ping(BCON_NEW("ping", BCON_INT32(1)));
    mongo::ReadPrefsPtr primary(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
    mongo::StackBson reply;
    if (!mongoc_client_command_simple(db->client_.get(), "admin", ping.get(), primary.get(), &reply.doc, &err)) {
        return Fail(mongo::FromBson(err));
    }

    {
        // A copy, so that the short waits replace any time-outs given in the URL for this client
        // alone.
        mongo::UriPtr peekUri(mongoc_uri_copy(uri.get()));
        for (const char* option :
             {MONGOC_URI_SOCKETTIMEOUTMS, MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_URI_SERVERSELECTIONTIMEOUTMS})
            mongoc_uri_set_option_as_int32(peekUri.get(), option, kPeekMillis);
        db->peekClient_.reset(mongoc_client_new_from_uri_with_error(peekUri.get(), &err));
        if (!db->peekClient_) return Fail(mongo::FromBson(err));
        mongoc_client_set_error_api(db->peekClient_.get(), MONGOC_ERROR_API_VERSION_2);
    }

    // With locking off both lock clients stay null; Lock and Unlock return before they would use
    // them.
    if (db->options_.locking) {
        const int32_t deadline = std::chrono::duration_cast<std::chrono::milliseconds>(kLockCallDeadline).count();
        mongo::UriPtr lockUri(mongoc_uri_copy(uri.get()));
        mongoc_uri_set_option_as_int32(lockUri.get(), MONGOC_URI_SOCKETTIMEOUTMS, deadline);
        mongoc_uri_set_option_as_int32(lockUri.get(), MONGOC_URI_CONNECTTIMEOUTMS, deadline);
        mongoc_uri_set_option_as_int32(lockUri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, deadline);
        for (auto* owner : {&db->lockClient_, &db->renewClient_}) {
            owner->reset(mongoc_client_new_from_uri_with_error(lockUri.get(), &err));
            if (!*owner) return Fail(mongo::FromBson(err));
            mongoc_client_set_error_api(owner->get(), MONGOC_ERROR_API_VERSION_2);
        }

        // This comes before the first Lock below, which already inserts a lease into the
        // collection.
        if (auto st = mongo::EnsureLeaseIndex(db->client_.get(), db->name_, db->options_.lockCollection); !st) {
            return Fail(st.error());
        }
    }

    if (auto st = db->Lock(); !st) return Fail(st.error());
    auto record = db->ReadVersion();
    // The lock is released before the read's result is looked at, so a failed read does not leave
    // the lease behind; if both fail, the read's error is the one reported.
    auto released = db->Unlock();
    if (!record) return Fail(record.error());
    if (!released) return Fail(released.error());
    return db;
}

// Stops and joins a running renewer but deletes no lease: only Unlock does that, otherwise the
// document stays until another copy takes it over.
Database::~Database() = default;

// Makes one attempt without waiting. On false, Lock reads the present lease and decides whether to
// wait, take over or give up.
bool Database::tryInsertLock() {
    auto coll = collectionOf(lockClient_.get(), name_, options_.lockCollection);
    return mongo::InsertLease(coll.get(), &lockId_);
}

// An empty result gives Lock nothing to judge, so it neither takes over nor names a holder in that
// round.
std::optional<mongo::LeaseDoc> Database::readLock() {
    auto coll = collectionOf(lockClient_.get(), name_, options_.lockCollection);
    return mongo::ReadLease(coll.get());
}

// Hands over the lease exactly as it was read, so the removal is tied to that sighting. True only
// clears the way: the lock is won by the insert that follows.
bool Database::takeOver(const mongo::LeaseDoc& doc) {
    auto coll = collectionOf(lockClient_.get(), name_, options_.lockCollection);
    return mongo::RemoveLeaseAsSeen(coll.get(), doc);
}

// The lease's renewals, a third of the lease apart so that two may fail before it lapses;
// the holder's own commands may run longer than the lease.
void Database::renew(std::stop_token stop) {
    // A lease of 30 s is renewed every 10 s; one of 150 ms would give 50 ms and is raised to 100
    // ms.
    const auto period = std::max<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.lease) / 3, 100ms);
    // The mutex guards no data and nobody notifies: they exist because the timed wait needs them,
    // and the stop token ends that wait early.
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    auto coll = collectionOf(renewClient_.get(), name_, options_.lockCollection);
    // The predicate is constantly false, so the wait returns false after a full period and after a
    // stop alike. The second test tells them apart and keeps a stopped thread from renewing once
    // more.
    while (!wake.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested()) {
        // A failed call is tried again at the next period: the lease outlasts two of them.
        auto renewed = mongo::RenewLease(coll.get(), lockId_);
        // Only an answered call that says the lease is no longer ours ends the renewals; an error
        // falls through to the next wait.
        if (renewed && !*renewed) {
            console::Println("mongo-migration lock lost=> another process took over this process's lock in database",
                             name_);
            return;
        }
    }
}

// Who holds the lock, on a line an operator can act on; empty when that cannot be read.
std::string Database::holder(const std::optional<mongo::LeaseDoc>& doc) {
    if (!doc) return {};
    // Ages are whole seconds by the wall clock, cut down: a renewal 12900 ms ago prints as 12 s.
    const int64_t now = mongo::WallMillis();
    const std::string age = doc->createdMs ? fmt::format("{} s", (now - *doc->createdMs) / 1000) : "unknown";
    return fmt::format(
        "migration lock held by pid {} on host {}, taken {} ago, renewed {} s ago; if that process is gone, delete "
        "the documents of collection {} in database {}",
        doc->pid ? std::to_string(*doc->pid) : "?", doc->host, age, (now - doc->renewedMs) / 1000,
        options_.lockCollection, name_);
}

// Each round tries the insert, then reads the lease in the way, takes it over if it has lapsed,
// gives up if the time is over, and otherwise sleeps. The insert comes first, so even a bound
// already past gets one attempt.
Status Database::Lock(std::optional<Clock::time_point> bound) {
    // A second Lock on the same object fails at once; otherwise it would wait for a lease that its
    // own thread keeps renewing.
    if (locked_) return Fail("can't acquire lock", kLockNotTaken);
    if (!options_.locking) {
        locked_ = true;
        return {};
    }
    const auto start = Clock::now();
    // With a lock time-out of 15 s and a wait time-out of 60 s the limit is 60 s; a bound can only
    // shorten it.
    const auto timeoutAt = start + std::max<Clock::duration>(options_.lockTimeout, options_.waitTimeout);
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(options_.lockInterval);
    std::mt19937_64 random{std::random_device{}()};
    std::chrono::milliseconds base = kFirstPause;
    // The lease last seen and since when, by this machine's steady clock.
    std::optional<std::pair<std::string, int64_t>> seen;
    Clock::time_point seenSince = start;
    for (;;) {
        if (tryInsertLock()) {
            locked_ = true;
            // Started only once the lease is ours. The thread keeps a plain pointer to this
            // object, so it must be joined before the object goes, which Unlock or the destructor
            // does.
            renewer_ = std::jthread([this](std::stop_token stop) { renew(stop); });
            return {};
        }
        const auto now = Clock::now();
        // Being past the deadline does not end the round yet: the lease is still read, so that it
        // can be taken over or its holder named in the error.
        const bool past = now >= timeoutAt || (bound && now >= *bound);
        const auto doc = readLock();
        if (doc) {
            const std::string& id = doc->tenure;
            // A new tenure or a new renewal time proves a live holder and restarts the measure; a
            // lease seen for the first time has been unchanged for zero time.
            if (!seen || seen->first != id || seen->second != doc->renewedMs) {
                seen.emplace(id, doc->renewedMs);
                seenSince = now;
            }
            // unchangedFor is measured by this machine's steady clock alone, so it holds even when
            // the clocks of two hosts disagree. Any answer but TakeOver goes on to the deadline
            // test and the pause.
            const LeaseStep step = DecideLease(
                {.now = std::chrono::system_clock::now(),
                 .renewedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(doc->renewedMs)),
                 .unchangedFor = now - seenSince,
                 .lease = options_.lease,
                 .pastDeadline = past});
            if (step == LeaseStep::TakeOver) {
                // Then the insert again at once; a copy that lost the race finds the winner's fresh lease.
                if (takeOver(*doc)) {
                    console::Println(
                        "mongo-migration lock taken over=> from pid", doc->pid ? std::to_string(*doc->pid) : "?",
                        "on host", doc->host,
                        fmt::format("(not renewed for {} s)", (mongo::WallMillis() - doc->renewedMs) / 1000));
                    continue;
                }
                // The removal did not succeed, so what was seen no longer counts: the next read
                // starts measuring from zero again.
                seen.reset();
            }
        }
        if (past) {
            // The bound's wording wins when both limits have passed.
            const char* failure = bound && now >= *bound ? "timeout: can't acquire database lock"
                                                         : "can't acquire lock";
            const std::string who = holder(doc);
            return Fail(who.empty() ? std::string(failure) : fmt::format("{}\n{}", failure, who), kLockNotTaken);
        }
        // A pause within half the base either way, so waiting copies do not retry in step.
        std::uniform_int_distribution<int64_t> spread(base.count() / 2, base.count() * 3 / 2);
        auto pause = std::chrono::milliseconds(spread(random));
        const auto end = bound ? std::min(timeoutAt, *bound) : timeoutAt;
        // The pause is cut to the time left, so one more attempt falls at the deadline: with 200
        // ms left, a pause of 600 ms becomes 200 ms.
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, std::max<Clock::duration>(end - now, 0ms)));
        // The bases run 500, 750, 1125, 1687 ms and so on until the lock interval caps them.
        base = std::min(base * 3 / 2, interval);
    }
}

// Does nothing and succeeds when the lock is not held.
Status Database::Unlock() {
    if (!locked_) return {};
    if (!options_.locking) {
        locked_ = false;
        return {};
    }
    // The renewer must be finished before the delete, or a renewal could still run against a lease
    // already removed. The join may have to wait for a call in flight.
    renewer_.request_stop();
    if (renewer_.joinable()) renewer_.join();
    // Only this process's own lock: after a takeover the document is someone else's.
    auto coll = collectionOf(lockClient_.get(), name_, options_.lockCollection);
    // On failure locked_ stays true, so Unlock may be called again, while Lock keeps refusing.
    if (auto st = mongo::DeleteLease(coll.get(), lockId_); !st) return st;
    locked_ = false;
    return {};
}

namespace {

// Serves both ReadVersion and PeekVersion; the client passed in decides how long a silent server
// is waited for.
Result<std::optional<VersionRecord>> readVersion(mongoc_client_t* client, const std::string& db,
                                                 const std::string& collection) {
    auto coll = collectionOf(client, db, collection);
    mongo::BsonPtr filter(bson_new());
    mongo::BsonPtr opts(BCON_NEW("limit", BCON_INT64(1)));
    mongo::CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
    // The document belongs to the cursor, so its values are copied into the record before the
    // cursor goes.
    const bson_t* doc;
    if (mongoc_cursor_next(cursor.get(), &doc)) {
        VersionRecord r;
        // A version that is missing or not a number counts as 0, and a missing dirty flag as
        // clean.
        r.version = integerOf(doc, "version").value_or(0);
        bson_iter_t it;
        r.dirty = bson_iter_init_find(&it, doc, "dirty") && bson_iter_as_bool(&it);
        return r;
    }
    bson_error_t err;
    // The cursor gives no document both at the end and on an error. Without this test an
    // unreadable record would pass for a missing one, and the caller would start again from the
    // first migration.
    if (mongoc_cursor_error(cursor.get(), &err)) return Fail(dbError("failed to get migration version", err));
    return std::nullopt;
}

}  // namespace

Result<std::optional<VersionRecord>> Database::ReadVersion() {
    return readVersion(client_.get(), name_, options_.migrationsCollection);
}

Result<std::optional<VersionRecord>> Database::PeekVersion() {
    return readVersion(peekClient_.get(), name_, options_.migrationsCollection);
}

Status Database::SetVersion(int64_t version, bool dirty) {
    auto coll = collectionOf(client_.get(), name_, options_.migrationsCollection);
    bson_error_t err;
    // The collection holds one record: an empty filter finds it, the upsert writes the first.
    mongo::BsonPtr filter(bson_new());
    mongo::BsonPtr doc(BCON_NEW("version", BCON_INT64(version), "dirty", BCON_BOOL(dirty)));
    mongo::BsonPtr opts(BCON_NEW("upsert", BCON_BOOL(true)));
    mongo::StackBson reply;
    if (!mongoc_collection_replace_one(coll.get(), filter.get(), doc.get(), opts.get(), &reply.doc, &err)) {
        return Fail(dbError("save version failed", err));
    }
    return {};
}

// The options are null outside a transaction; inside one they carry the session that binds each
// command to it.
Status Database::runEach(const std::vector<mongo::BsonPtr>& commands, const bson_t* opts) {
    mongo::DatabasePtr handle(mongoc_client_get_database(client_.get(), name_.c_str()));
    for (const auto& command : commands) {
        mongo::StackBson reply;
        bson_error_t err;
        const auto failed = [&](std::string_view details, int code) {
            return Fail(
                dbError(fmt::format("failed to execute command:{}", PrintableCommand(command.get())), details, code));
        };
        if (!mongoc_database_command_with_opts(handle.get(), command.get(), nullptr, opts, &reply.doc, &err)) {
            return failed(err.message, static_cast<int>(err.code));
        }
        // The server answers "ok" to a write it refused (a duplicate key) or could not make durable.
        if (const auto refused = WriteFailure(&reply.doc)) return failed(refused->message, refused->code);
    }
    return {};
}

// Transactions need a replica-set member or a router of wire version 7 (4.0) or newer. A
// server that cannot do them may take the transaction's fields without a word and run a
// file's first commands alone, so a file is not even started there.
Status Database::transactionsSupported() {
    bson_error_t err;
    // Asks for a server fit for writes, since that is where the transaction will run.
    mongo::ServerDescriptionPtr server(mongoc_client_select_server(client_.get(), true, nullptr, &err));
    if (!server) return Fail(dbError("failed to start transaction", err));
    const bson_t* hello = mongoc_server_description_hello_response(server.get());
    bson_iter_t it;
    const bool replicaSet = bson_iter_init_find(&it, hello, "setName");
    // A sharded cluster's router reports no set name; it is known by this word in its greeting.
    const bool router = bson_iter_init_find(&it, hello, "msg") && BSON_ITER_HOLDS_UTF8(&it) &&
                        std::strcmp(bson_iter_utf8(&it, nullptr), "isdbgrid") == 0;
    // A missing wire version counts as 0 and is refused, as is a standalone server of any version.
    if ((replicaSet || router) && integerOf(hello, "maxWireVersion").value_or(0) >= 7) return {};
    bson_set_error(&err, MONGOC_ERROR_TRANSACTION, MONGOC_ERROR_TRANSACTION_INVALID_STATE,
                   "the server does not support transactions (they need a replica set member or a router of "
                   "MongoDB 4.0 or newer)");
    return Fail(dbError("failed to start transaction", err));
}

// Nothing takes effect until the commit: each earlier return destroys the session and with it the
// open transaction.
Status Database::runInTransaction(const std::vector<mongo::BsonPtr>& commands) {
    if (auto st = transactionsSupported(); !st) return st;
    bson_error_t err;
    mongo::SessionPtr session(mongoc_client_start_session(client_.get(), nullptr, &err));
    if (!session) return Fail(dbError("failed to start transaction", err));
    if (!mongoc_client_session_start_transaction(session.get(), nullptr, &err)) {
        return Fail(dbError("failed to start transaction", err));
    }
    mongo::BsonPtr opts(bson_new());
    // Writes the session's id into the options that runEach passes on; a command sent without it
    // would run outside the transaction.
    if (!mongoc_client_session_append(session.get(), opts.get(), &err)) {
        return Fail(dbError("failed to start transaction", err));
    }
    // A failed command leaves the transaction open: destroying the session aborts it.
    if (auto st = runEach(commands, opts.get()); !st) return st;
    mongo::StackBson reply;
    if (!mongoc_client_session_commit_transaction(session.get(), &reply.doc, &err)) {
        return Fail(dbError("failed to commit transaction", err));
    }
    return {};
}

// Without transaction mode, the commands before a failed one stay applied.
Status Database::Run(const std::vector<mongo::BsonPtr>& commands) {
    if (options_.transactionMode) return runInTransaction(commands);
    return runEach(commands, nullptr);
}

}  // namespace wren::migrate
