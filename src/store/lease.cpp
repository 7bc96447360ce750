/*
 * Runs a single-holder lease over one MongoDB collection, with the database as the sole arbiter.
 * EnsureLeaseIndex has to succeed before anyone inserts, since it is the unique index that turns a
 * second document with locking_key 0 into a failed insert. The id that InsertLease hands out is
 * what RenewLease and DeleteLease put in their filters. A contender goes the other way: ReadLease
 * takes a snapshot, and RemoveLeaseAsSeen turns that snapshot into a delete filter before the
 * contender inserts its own.
 */
#include "store/lease.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace wren::mongo {
namespace {

// An integer member of any of the three number types.
std::optional<int64_t> integerOf(const bson_t* doc, const char* key) {
    bson_iter_t it;
    // A missing key and a non-number both give nullopt, so each caller picks its own fallback. A
    // double loses its fraction: 1.0 reads as 1.
    if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_NUMBER(&it)) return std::nullopt;
    return bson_iter_as_int64(&it);
}

}  // namespace

std::string HostName() {
    char name[256] = {};
    // The zeroed buffer's last byte is held back, so a name cut to fit still ends in a NUL.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return fmt::format("Could not determine hostname. Error: {}", std::strerror(errno));
    }
    return name;
}

int64_t WallMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Status EnsureLeaseIndex(mongoc_client_t* client, const std::string& db, const std::string& collection) {
    BsonPtr index(BCON_NEW("createIndexes", BCON_UTF8(collection.c_str()), "indexes", "[", "{", "key", "{",
                           "locking_key", BCON_INT32(-1), "}", "name", BCON_UTF8("lock_unique_key"), "unique",
                           BCON_BOOL(true), "}", "]"));
    DatabasePtr handle(mongoc_client_get_database(client, db.c_str()));
    StackBson reply;
    bson_error_t err;
    if (!mongoc_database_write_command_with_opts(handle.get(), index.get(), nullptr, &reply.doc, &err)) {
        return Fail(FromBson(err));
    }
    return {};
}

bool InsertLease(mongoc_collection_t* coll, bson_oid_t* tenure) {
    const std::string host = HostName();
    bson_oid_t id;
    // The id is generated here, not by the server, so it is known without reading the document
    // back.
    bson_oid_init(&id, nullptr);
    const int64_t now = WallMillis();
    BsonPtr doc(BCON_NEW("_id", BCON_OID(&id), "locking_key", BCON_INT32(0), "pid",
                         BCON_INT32(static_cast<int32_t>(::getpid())), "hostname", BCON_UTF8(host.c_str()),
                         "created_at", BCON_DATE_TIME(now), "renewed_at", BCON_DATE_TIME(now)));
    bson_error_t err;
    if (!mongoc_collection_insert_one(coll, doc.get(), nullptr, nullptr, &err)) return false;
    // Written only after the insert succeeded; on failure the caller's tenure keeps its old value.
    bson_oid_copy(&id, tenure);
    return true;
}

std::optional<LeaseDoc> ReadLease(mongoc_collection_t* coll) {
    BsonPtr filter(BCON_NEW("locking_key", BCON_INT32(0)));
    BsonPtr opts(BCON_NEW("limit", BCON_INT64(1)));
    CursorPtr cursor(mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr));
    const bson_t* found;
    if (!mongoc_cursor_next(cursor.get(), &found)) return std::nullopt;
    LeaseDoc d;
    // The cursor owns what it found, so the snapshot needs its own copy to outlive this call.
    d.raw.reset(bson_copy(found));
    bson_iter_t it;
    if (bson_iter_init_find(&it, found, "_id") && BSON_ITER_HOLDS_OID(&it)) {
        char hex[25];
        bson_oid_to_string(bson_iter_oid(&it), hex);
        d.tenure = hex;
    }
    if (bson_iter_init_find(&it, found, "hostname") && BSON_ITER_HOLDS_UTF8(&it)) d.host = bson_iter_utf8(&it, nullptr);
    d.pid = integerOf(found, "pid");
    if (bson_iter_init_find(&it, found, "created_at") && BSON_ITER_HOLDS_DATE_TIME(&it)) {
        d.createdMs = bson_iter_date_time(&it);
    }
    if (bson_iter_init_find(&it, found, "renewed_at") && BSON_ITER_HOLDS_DATE_TIME(&it)) {
        d.renewedMs = bson_iter_date_time(&it);
        d.hasRenewal = true;
    } else {
        d.renewedMs = d.createdMs.value_or(0);
    }
    return d;
}

bool RemoveLeaseAsSeen(mongoc_collection_t* coll, const LeaseDoc& seen) {
    BsonPtr filter(BCON_NEW("locking_key", BCON_INT32(0)));
    bson_iter_t it;
    if (bson_iter_init_find(&it, seen.raw.get(), "_id")) bson_append_iter(filter.get(), "_id", -1, &it);
    // If the snapshot showed 5000 and the holder has since renewed to 6000, nothing matches and
    // the lease survives.
    if (seen.hasRenewal) {
        BCON_APPEND(filter.get(), "renewed_at", BCON_DATE_TIME(seen.renewedMs));
    } else {
        BCON_APPEND(filter.get(), "renewed_at", "{", "$exists", BCON_BOOL(false), "}");
    }
    StackBson reply;
    bson_error_t err;
    if (!mongoc_collection_delete_one(coll, filter.get(), nullptr, &reply.doc, &err)) return false;
    return integerOf(&reply.doc, "deletedCount").value_or(0) > 0;
}

Result<bool> RenewLease(mongoc_collection_t* coll, const bson_oid_t& tenure, const bson_t* alsoSet) {
    BsonPtr filter(BCON_NEW("_id", BCON_OID(&tenure), "locking_key", BCON_INT32(0)));
    BsonPtr update(bson_new());
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    BSON_APPEND_DATE_TIME(&set, "renewed_at", WallMillis());
    // Joins the same $set, so the extra members and the renewal land together or not at all.
    if (alsoSet != nullptr) bson_concat(&set, alsoSet);
    bson_append_document_end(update.get(), &set);
    StackBson reply;
    bson_error_t err;
    if (!mongoc_collection_update_one(coll, filter.get(), update.get(), nullptr, &reply.doc, &err)) {
        return Fail(FromBson(err));
    }
    // Matched, not modified: a second renewal within one millisecond may change nothing yet still
    // finds its document. A reply without the count is taken as still current.
    return integerOf(&reply.doc, "matchedCount").value_or(1) > 0;
}

Status DeleteLease(mongoc_collection_t* coll, const bson_oid_t& tenure) {
    BsonPtr filter(BCON_NEW("locking_key", BCON_INT32(0), "_id", BCON_OID(&tenure)));
    bson_error_t err;
    // Matching no document is still success, so deleting after a takeover reports no error.
    if (!mongoc_collection_delete_many(coll, filter.get(), nullptr, nullptr, &err)) return Fail(FromBson(err));
    return {};
}

}  // namespace wren::mongo
