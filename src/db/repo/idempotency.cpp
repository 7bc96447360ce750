/*
 * Keeps the state of idempotency keys in MongoDB, with the database deciding every contest between
 * callers. IdemTake and IdemFinish insert and read a duplicate _id as an outcome, while
 * IdemTakeOver, IdemRenew and IdemRelease go through a filter naming the holder, so a caller that
 * has lost its key changes nothing. IdemRead looks for the kept answer before the running
 * document, since finishing leaves the running one in place. Both kinds stay in one collection
 * until IdemSweep removes them by age.
 */
#include "db/repo/idempotency.hpp"

#include "db/bson_util.hpp"
#include "store/mongo.hpp"

namespace wren::repo {
namespace {

// MongoDB's server code for an insert that breaks a unique index, as a second document with the
// same _id does.
constexpr int kDuplicateKey = 11000;

// Puts the ownership test inside the write itself: the server matches and changes one document
// atomically, so no other caller can slip in between a check and a write.
mongo::BsonPtr idOwnerFilter(std::string_view id, std::string_view owner) {
    mongo::BsonPtr f(bson_new());
    db::AppendUtf8(f.get(), "_id", id);
    db::AppendUtf8(f.get(), "owner", owner);
    // Records that hold their own answer are "done", so they can't be renewed, taken over or
    // released.
    db::AppendUtf8(f.get(), "state", "running");
    return f;
}

// Accepts any numeric BSON type; a missing or non-numeric count reads as 0.
int64_t replyCount(const bson_t* reply, const char* key) {
    bson_iter_t it;
    return bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it) ? bson_iter_as_int64(&it) : 0;
}

// Leaves out _id so that the same fields serve both IdemTake's insert and IdemTakeOver's $set.
void appendRunning(bson_t* doc, const IdempotencyRecord& rec) {
    db::AppendUtf8(doc, "fingerprint", rec.Fingerprint);
    db::AppendUtf8(doc, "owner", rec.Owner);
    db::AppendUtf8(doc, "state", "running");
    BSON_APPEND_DATE_TIME(doc, "createdAt", rec.CreatedAtMs);
    // Without a renewal time the lease starts at creation: CreatedAtMs 5000 alone stores 5000 in
    // both fields.
    BSON_APPEND_DATE_TIME(doc, "renewedAt", rec.RenewedAtMs.value_or(rec.CreatedAtMs));
}

// Gives the number of documents matched, 0 or 1. No upsert is asked for, so a filter that matches
// nothing creates nothing.
Result<int64_t> updateOne(const RepoSession& s, const bson_t& filter, const bson_t& update) {
    auto coll = s.Client.GetCollection(std::string(kIdempotencyCollection));
    if (!coll) return Fail(std::move(coll.error()));
    mongo::StackBson reply;
    bson_error_t err;
    if (!mongoc_collection_update_one(coll->get(), &filter, &update, nullptr, reply.get(), &err))
        return Fail(mongo::FromBson(err));
    // Matched, not modified: a $set that writes the values already there still counts as 1.
    return replyCount(reply.get(), "matchedCount");
}

}  // namespace

Result<bool> IdemTake(const RepoSession& s, const IdempotencyRecord& rec) {
    mongo::BsonPtr doc(bson_new());
    db::AppendUtf8(doc.get(), "_id", rec.Id);
    appendRunning(doc.get(), rec);
    auto coll = s.Client.GetCollection(std::string(kIdempotencyCollection));
    if (!coll) return Fail(std::move(coll.error()));
    bson_error_t err;
    if (mongoc_collection_insert_one(coll->get(), doc.get(), nullptr, nullptr, &err)) return true;
    // Only a duplicate means the key is held; any other failure must reach the caller as an error.
    if (err.code == kDuplicateKey) return false;
    return Fail(mongo::FromBson(err));
}

namespace {
// Looks up `docId` but reports `id`, so a record read from an answer document carries the plain
// key without the suffix.
Result<std::optional<IdempotencyRecord>> readOne(const RepoSession& s, std::string_view docId, std::string_view id) {
    mongo::BsonPtr filter(bson_new());
    db::AppendUtf8(filter.get(), "_id", docId);
    mongo::BsonPtr opts(BCON_NEW("limit", BCON_INT64(1)));
    auto coll = s.Client.GetCollection(std::string(kIdempotencyCollection));
    if (!coll) return Fail(std::move(coll.error()));
    mongo::CursorPtr cursor(mongoc_collection_find_with_opts(coll->get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    std::optional<IdempotencyRecord> out;
    if (mongoc_cursor_next(cursor.get(), &doc)) {
        IdempotencyRecord r;
        r.Id = std::string(id);
        bson_iter_t it;
        // Fields that are absent keep the record's defaults, as do numbers, dates and binaries
        // stored with another type.
        if (bson_iter_init(&it, doc)) {
            while (bson_iter_next(&it)) {
                const std::string_view key = bson_iter_key(&it);
                if (key == "fingerprint") r.Fingerprint = db::IterUtf8(it);
                else if (key == "owner") r.Owner = db::IterUtf8(it);
                else if (key == "state") r.Done = db::IterUtf8(it) == "done";
                else if (key == "status" && BSON_ITER_HOLDS_NUMBER(&it))
                    r.Status = static_cast<int32_t>(bson_iter_as_int64(&it));
                else if (key == "contentType") r.ContentType = db::IterUtf8(it);
                else if (key == "createdAt" && BSON_ITER_HOLDS_DATE_TIME(&it)) r.CreatedAtMs = bson_iter_date_time(&it);
                else if (key == "renewedAt" && BSON_ITER_HOLDS_DATE_TIME(&it)) r.RenewedAtMs = bson_iter_date_time(&it);
                else if (key == "answer" && BSON_ITER_HOLDS_BINARY(&it)) {
                    bson_subtype_t sub;
                    uint32_t len = 0;
                    const uint8_t* data = nullptr;
                    bson_iter_binary(&it, &sub, &len, &data);
                    // The bytes belong to the cursor's document, so they are copied before the
                    // cursor goes; copying by length keeps zero bytes.
                    r.Answer.assign(reinterpret_cast<const char*>(data), len);
                }
            }
        }
        out = std::move(r);
    }
    bson_error_t err;
    // The cursor's next gives false both at the end and on failure; without this check a failed
    // query would pass for a missing record.
    if (mongoc_cursor_error(cursor.get(), &err)) return Fail(mongo::FromBson(err));
    return out;
}
}  // namespace

Result<std::optional<IdempotencyRecord>> IdemRead(const RepoSession& s, std::string_view id) {
    auto answer = readOne(s, std::string(id) + std::string(kAnswerSuffix), id);
    // Stops on an error as well as on a found answer, so a failed lookup is never reported as a
    // running record.
    if (!answer || *answer) return answer;
    return readOne(s, id, id);
}

// A compare-and-set on owner and renewal time. If two callers both read owner A renewed at 1000,
// the first update changes the owner and the second matches 0 documents, giving false; a renewal
// by A to 2000 makes both fail.
Result<bool> IdemTakeOver(const RepoSession& s, const IdempotencyRecord& rec, const IdempotencyRecord& held) {
    // Only the record as it was read: a renewal or another taker since then changed it.
    auto filter = idOwnerFilter(rec.Id, held.Owner);
    if (held.RenewedAtMs) BSON_APPEND_DATE_TIME(filter.get(), "renewedAt", *held.RenewedAtMs);
    else BSON_APPEND_NULL(filter.get(), "renewedAt");  // null matches a missing field
    mongo::BsonPtr update(bson_new());
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    // Replaces createdAt too, so the age IdemSweep judges restarts from the new holder's time.
    appendRunning(&set, rec);
    // The child document must be closed before its parent is used again.
    bson_append_document_end(update.get(), &set);
    auto matched = updateOne(s, *filter, *update);
    if (!matched) return Fail(std::move(matched.error()));
    return *matched == 1;
}

// Success means the update ran, not that `owner` still holds the key: a filter that matched
// nothing also returns success. createdAt stays, so renewing doesn't postpone the sweep.
Status IdemRenew(const RepoSession& s, std::string_view id, std::string_view owner, int64_t nowMs) {
    auto filter = idOwnerFilter(id, owner);
    mongo::BsonPtr update(bson_new());
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    BSON_APPEND_DATE_TIME(&set, "renewedAt", nowMs);
    bson_append_document_end(update.get(), &set);
    auto matched = updateOne(s, *filter, *update);
    if (!matched) return Fail(std::move(matched.error()));
    return {};
}

// Writes "done" whatever rec.Done says, and doesn't check that rec.Owner still holds the key.
Status IdemFinish(const RepoSession& s, const IdempotencyRecord& rec) {
    mongo::BsonPtr doc(bson_new());
    db::AppendUtf8(doc.get(), "_id", rec.Id + std::string(kAnswerSuffix));
    db::AppendUtf8(doc.get(), "fingerprint", rec.Fingerprint);
    db::AppendUtf8(doc.get(), "owner", rec.Owner);
    db::AppendUtf8(doc.get(), "state", "done");
    BSON_APPEND_INT32(doc.get(), "status", rec.Status);
    db::AppendUtf8(doc.get(), "contentType", rec.ContentType);
    // Stored as binary because BSON text must be UTF-8 and an answer may be any bytes; -1 lets
    // libbson measure the key name.
    bson_append_binary(doc.get(), "answer", -1, BSON_SUBTYPE_BINARY,
                       reinterpret_cast<const uint8_t*>(rec.Answer.data()), static_cast<uint32_t>(rec.Answer.size()));
    BSON_APPEND_DATE_TIME(doc.get(), "createdAt", rec.CreatedAtMs);
    auto coll = s.Client.GetCollection(std::string(kIdempotencyCollection));
    if (!coll) return Fail(std::move(coll.error()));
    bson_error_t err;
    // A duplicate counts as success, leaving the earlier answer untouched.
    if (mongoc_collection_insert_one(coll->get(), doc.get(), nullptr, nullptr, &err) || err.code == kDuplicateKey)
        return {};
    return Fail(mongo::FromBson(err));
}

// Deleting nothing is also success. A kept answer is out of reach, having another _id and state.
Status IdemRelease(const RepoSession& s, std::string_view id, std::string_view owner) {
    auto filter = idOwnerFilter(id, owner);
    auto coll = s.Client.GetCollection(std::string(kIdempotencyCollection));
    if (!coll) return Fail(std::move(coll.error()));
    bson_error_t err;
    if (!mongoc_collection_delete_one(coll->get(), filter.get(), nullptr, nullptr, &err))
        return Fail(mongo::FromBson(err));
    return {};
}

// Ignores state, so old running records go as well as answers, and a finished key can count as
// two. The bound is exclusive: with beforeMs 1000, a record created at 999 goes and one at 1000
// stays.
Result<int64_t> IdemSweep(const RepoSession& s, int64_t beforeMs) {
    mongo::BsonPtr filter(bson_new());
    bson_t cond;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "createdAt", &cond);
    BSON_APPEND_DATE_TIME(&cond, "$lt", beforeMs);
    bson_append_document_end(filter.get(), &cond);
    auto coll = s.Client.GetCollection(std::string(kIdempotencyCollection));
    if (!coll) return Fail(std::move(coll.error()));
    mongo::StackBson reply;
    bson_error_t err;
    if (!mongoc_collection_delete_many(coll->get(), filter.get(), nullptr, reply.get(), &err))
        return Fail(mongo::FromBson(err));
    return replyCount(reply.get(), "deletedCount");
}

}  // namespace wren::repo
