#pragma once
// A lease kept in one document of a collection, for work that one process at a time may
// do (the migrations at start, the scheduler of the editorial workflow). The holder inserts
// the document (a unique index on locking_key lets only one exist), renews its renewal
// time while it works, and deletes it when done; a copy that finds the renewals stopped
// removes it (only as it saw it) and inserts its own. Each tenure has an _id of its own,
// so a write its holder makes through it (a renewal, a fenced note) matches only while
// that tenure is still the current one: a holder that was frozen past its lease and
// wakes after another took over finds its writes refused.
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <optional>
#include <string>

#include "store/mongo.hpp"
#include "util/error.hpp"

namespace wren::mongo {

// The lease document as another process wrote it. One written before leases were renewed
// has no renewal time: its taking time stands in.
struct LeaseDoc {
    BsonPtr raw;         // for the exact _id of the takeover's filter
    std::string tenure;  // the _id as 24 hexadecimal characters ("" when it is no ObjectId)
    std::optional<int64_t> pid;
    std::string host = "?";
    std::optional<int64_t> createdMs;
    int64_t renewedMs = 0;
    bool hasRenewal = false;
};

// This machine's name, or why it has none.
std::string HostName();
// The wall clock in milliseconds since the epoch.
int64_t WallMillis();

// Makes the unique index on locking_key (named "lock_unique_key"); a second call finds it made.
Status EnsureLeaseIndex(mongoc_client_t* client, const std::string& db, const std::string& collection);

// Inserts a fresh tenure {_id, locking_key: 0, pid, hostname, created_at, renewed_at}: true
// (with its _id in `tenure`) when it is now this process's, false when another holds it.
bool InsertLease(mongoc_collection_t* coll, bson_oid_t* tenure);

// The current lease document, if one could be read.
std::optional<LeaseDoc> ReadLease(mongoc_collection_t* coll);

// Removes the lease only while it is still the one seen, with the renewal time seen: of two
// copies taking over the same lease, one deletes it and the other finds nothing.
bool RemoveLeaseAsSeen(mongoc_collection_t* coll, const LeaseDoc& seen);

// Sets renewed_at (and the members of `alsoSet`, when given) on this tenure: true while it
// is still current, false once another process took it over; an error when the database did
// not answer.
Result<bool> RenewLease(mongoc_collection_t* coll, const bson_oid_t& tenure, const bson_t* alsoSet = nullptr);

// Deletes this tenure's document (after a takeover the document is someone else's: kept).
Status DeleteLease(mongoc_collection_t* coll, const bson_oid_t& tenure);

}  // namespace wren::mongo
