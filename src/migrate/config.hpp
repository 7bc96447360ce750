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
#include "util/lease.hpp"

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

// The lock is a lease: when a copy that finds it taken may take it over (util/lease.hpp).
using LeaseStep = lease::Step;
using LeaseView = lease::View;
inline LeaseStep DecideLease(const LeaseView& v) { return lease::Decide(v); }

}  // namespace wren::migrate
