#pragma once
// One migrated database on libmongoc: the runner's options, the version record, the
// database lock and the commands of a file.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "migrate/config.hpp"
#include "store/mongo.hpp"
#include "util/error.hpp"

namespace wren::migrate {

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

    // Takes the database lock, trying until the lock time-out, or until `bound` passes
    // first ("timeout: can't acquire database lock"). Succeeds at once with locking off.
    Status Lock(std::optional<Clock::time_point> bound = std::nullopt);
    Status Unlock();

    // The version record, or nothing when none has been written.
    Result<std::optional<VersionRecord>> ReadVersion();
    Status SetVersion(int64_t version, bool dirty);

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
    std::string holder();

    Options options_;
    std::string name_;
    mongo::ClientPtr client_;
    // The lock's own client: every lock call has a deadline of 5 s.
    mongo::ClientPtr lockClient_;
    bool locked_ = false;
};

}  // namespace wren::migrate
