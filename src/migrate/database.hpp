#pragma once
// One migrated database on libmongoc: the runner's options, the version record, the
// database lock and the commands of a file.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "migrate/config.hpp"
#include "store/lease.hpp"
#include "store/mongo.hpp"
#include "util/error.hpp"

namespace wren::migrate {

// The code of a lock that could not be taken because its holder is still working.
inline constexpr int kLockNotTaken = -1001;

struct VersionRecord {
    int64_t version = 0;
    bool dirty = false;
};

class Database {
public:
    using Clock = std::chrono::steady_clock;

    // Parses the URL (the runner's options taken out first), connects, pings the primary,
    // makes the lock index and proves the lock and the version record work.
    static Result<std::unique_ptr<Database>> Open(std::string_view url);

    const Options& Settings() const { return options_; }
    const std::string& Name() const { return name_; }

    // Takes the database lock. The lock is a lease: its holder renews it from a thread of
    // its own until Unlock, so a waiting copy can tell a working holder from a gone one. A
    // copy waits while the holder renews, up to the longer of the lock time-out and the
    // wait time-out, or until `bound` passes first ("timeout: can't acquire database
    // lock"); a lease not renewed for the lease time is taken over. Succeeds at once with
    // locking off. A failure to take it has the code kLockNotTaken.
    Status Lock(std::optional<Clock::time_point> bound = std::nullopt);
    Status Unlock();

    // The version record, or nothing when none has been written.
    Result<std::optional<VersionRecord>> ReadVersion();
    // Replaces the record in one write, so no reader (and no kill) ever finds it missing.
    Status SetVersion(int64_t version, bool dirty);
    // The record again, for readiness: on a client of its own whose every wait is short, so
    // a database that does not answer gives an error well within a probe's time.
    Result<std::optional<VersionRecord>> PeekVersion();

    // Runs the commands in order, stopping at the first that fails; in transaction mode
    // all of them in one transaction.
    Status Run(const std::vector<mongo::BsonPtr>& commands);

    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

private:
    Database() = default;
    Status runEach(const std::vector<mongo::BsonPtr>& commands, const bson_t* opts);
    Status transactionsSupported();
    Status runInTransaction(const std::vector<mongo::BsonPtr>& commands);
    bool tryInsertLock();
    std::optional<mongo::LeaseDoc> readLock();
    bool takeOver(const mongo::LeaseDoc& doc);
    void renew(std::stop_token stop);
    std::string holder(const std::optional<mongo::LeaseDoc>& doc);

    Options options_;
    std::string name_;
    mongo::ClientPtr client_;
    // The lock's own client: every lock call has a deadline of 5 s.
    mongo::ClientPtr lockClient_;
    // The renewing thread's own client: a client is not safe to share between threads.
    mongo::ClientPtr renewClient_;
    // Readiness's client (PeekVersion), on the probing thread only.
    mongo::ClientPtr peekClient_;
    bson_oid_t lockId_{};
    bool locked_ = false;
    // Renews the lease while this process holds the lock; last, so it stops before the clients go.
    std::jthread renewer_;
};

}  // namespace wren::migrate
