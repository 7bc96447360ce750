#pragma once
// What an operator writes for the migrations: the entries of "MONGO_MIGRATIONS" and the
// runner's own options in the query of a MongoDB URL. Pure text rules, no driver.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace wren::migrate {

// A directory of migration files and the URL of the database they migrate.
struct Entry {
    std::string dir;
    std::string url;
};

// The value split on every "&&" (empty parts kept, as an operator wrote them).
std::vector<std::string> SplitEntries(std::string_view value);

// The entry split on every "==": nothing unless that gives exactly two parts.
std::optional<Entry> ParseEntry(std::string_view entry);

// The entry as it may be printed: the password of its URL masked.
std::string Printable(std::string_view entry);

struct Options {
    std::string migrationsCollection = "schema_migrations";
    std::string lockCollection = "migrate_advisory_lock";
    bool transactionMode = false;
    bool locking = true;
    std::chrono::seconds lockTimeout{15};
    std::chrono::seconds lockInterval{10};
    // A lock whose renewal time is this old has no living holder and is taken over.
    std::chrono::seconds lease{30};
    // How long a copy waits for a lock its holder keeps renewing.
    std::chrono::seconds waitTimeout{600};
    // A copy that finds the version record dirty serves anyway, as ready, on the operator's word.
    bool readyWhenDirty = false;
};

// A URL with the runner's "x-" options taken out of its query, so the driver never sees
// them, and those options in the order written.
struct SplitUrl {
    std::string url;
    std::vector<std::pair<std::string, std::string>> runnerOptions;
};
SplitUrl SplitRunnerOptions(std::string_view url);

// The options read from the runner's part of the query; defaults for what is absent or
// empty, and for a time of zero or less.
Result<Options> ReadOptions(const std::vector<std::pair<std::string, std::string>>& given);

// What a copy that finds the lock taken does next.
enum class LeaseStep {
    Wait,      // the holder is alive: poll again after a pause
    TakeOver,  // the holder stopped renewing: remove its lock and take it
    GiveUp,    // the wait is over and the holder is still alive
};

// What is known of a lock held by someone else when deciding.
struct LeaseView {
    std::chrono::system_clock::time_point now;         // this machine's wall clock
    std::chrono::system_clock::time_point renewedAt;   // the holder's last renewal, as written
    std::chrono::steady_clock::duration unchangedFor;  // how long this copy has seen that renewal time unchanged
    std::chrono::seconds lease;
    bool pastDeadline = false;  // the wait bound has passed
};

// A lease is over once its renewal time is a lease old, or once this copy has watched it
// stand still that long (which holds even when the holder's clock runs ahead of ours).
// An abandoned lease is taken over even after the wait bound.
LeaseStep DecideLease(const LeaseView& v);

}  // namespace wren::migrate
