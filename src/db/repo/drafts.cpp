/*
 * Stores drafts in one collection, a document per identifier and resource, which may hold a
 * record, a time to publish it and a time to unpublish. Writers put their preconditions into the
 * filter of a single update, so the server checks and changes in one step, and those that remove
 * something then delete a document left empty. Publishing takes two calls around the caller's own
 * work: DraftClaim wins the right to publish one revision through a second collection, and
 * DraftPublished afterwards clears that revision from the draft.
 */
#include "db/repo/drafts.hpp"

#include <algorithm>

#include "db/bson_util.hpp"
#include "store/mongo.hpp"

namespace wren::repo {
namespace {

// The server's code for an insert that breaks a unique index. DraftClaim reads it as "already
// claimed", not as a failure.
constexpr int kDuplicateKey = 11000;

Result<mongo::Collection> drafts(const RepoSession& s) {
    return s.Client.GetCollection(std::string(kDraftsCollection));
}

// {_id, resource}: a document of another resource under the same identifier never matches.
mongo::BsonPtr keyFilter(std::string_view resource, std::string_view id) {
    mongo::BsonPtr filter(bson_new());
    db::AppendOid(filter.get(), "_id", db::ObjectId::Parse(id));
    db::AppendUtf8(filter.get(), "resource", resource);
    return filter;
}

// Adds {key: {"$exists": exists}} to a filter. The nested document is written in place inside
// `doc`, so it must be ended before anything else is appended to `doc`.
void appendExists(bson_t* doc, const char* key, bool exists) {
    bson_t cond;
    BSON_APPEND_DOCUMENT_BEGIN(doc, key, &cond);
    BSON_APPEND_BOOL(&cond, "$exists", exists);
    bson_append_document_end(doc, &cond);
}

// Stored dates have millisecond resolution: 1 s and 234567800 ns is written as 1234, so a time
// read back can be slightly earlier than the one given.
void appendTime(bson_t* doc, const char* key, const model::Time& t) { BSON_APPEND_DATE_TIME(doc, key, t.UnixMillis()); }

// Every change of a document gives it a new rev.
void appendRev(bson_t* set) { db::AppendOid(set, "rev", db::ObjectId::Generate()); }

// The revision is part of the key, so a claim covers one saved state only: resource "a",
// identifier "b" and rev "c" give "a:b:c", and the same draft saved again under rev "d" can be
// claimed afresh.
std::string claimKey(std::string_view resource, std::string_view id, std::string_view rev) {
    return std::string(resource) + ":" + std::string(id) + ":" + std::string(rev);
}

// The encoder appends straight into the open subdocument, so the record is never built apart and
// copied.
void appendRecord(bson_t* doc, const Encoder& record) {
    bson_t sub;
    BSON_APPEND_DOCUMENT_BEGIN(doc, "record", &sub);
    record(&sub);
    bson_append_document_end(doc, &sub);
}

// {"$unset": {key: "", ...}}
void appendUnset(bson_t* update, std::initializer_list<const char*> keys) {
    bson_t unset;
    BSON_APPEND_DOCUMENT_BEGIN(update, "$unset", &unset);
    for (const char* k : keys) BSON_APPEND_UTF8(&unset, k, "");
    bson_append_document_end(update, &unset);
}

// What an update did. Zero matched without an upsert means that no document met the filter's
// conditions, which callers treat as an outcome and not as an error.
struct Written {
    int64_t matched = 0;
    int64_t upserted = 0;
};

// Fails only when the command does. With `upsert`, a filter that matches nothing inserts a
// document made of the filter's equality conditions and the update's $set fields; "$exists"
// conditions add no field to it.
Result<Written> updateOne(const RepoSession& s, const bson_t& filter, const bson_t& update, bool upsert) {
    auto c = drafts(s);
    if (!c) return Fail(std::move(c.error()));
    mongo::StackBson opts;
    if (upsert) BSON_APPEND_BOOL(opts.get(), "upsert", true);
    mongo::StackBson reply;
    bson_error_t err;
    if (!mongoc_collection_update_one(c->get(), &filter, &update, opts.get(), reply.get(), &err))
        return Fail(mongo::FromBson(err));
    Written w;
    bson_iter_t it;
    // The server may send a count as int32 or int64; either is read, and a missing one stays 0.
    if (bson_iter_init_find(&it, reply.get(), "matchedCount") && BSON_ITER_HOLDS_NUMBER(&it))
        w.matched = bson_iter_as_int64(&it);
    if (bson_iter_init_find(&it, reply.get(), "upsertedCount") && BSON_ITER_HOLDS_NUMBER(&it))
        w.upserted = bson_iter_as_int64(&it);
    return w;
}

// Gives the number of documents deleted, 0 or 1; finding nothing to delete is a success.
Result<int64_t> deleteOne(const RepoSession& s, const bson_t& filter) {
    auto c = drafts(s);
    if (!c) return Fail(std::move(c.error()));
    mongo::StackBson reply;
    bson_error_t err;
    if (!mongoc_collection_delete_one(c->get(), &filter, nullptr, reply.get(), &err)) return Fail(mongo::FromBson(err));
    bson_iter_t it;
    return bson_iter_init_find(&it, reply.get(), "deletedCount") && BSON_ITER_HOLDS_NUMBER(&it)
               ? bson_iter_as_int64(&it)
               : 0;
}

// A document that holds neither a record nor a time has nothing left to say.
Status dropIfEmpty(const RepoSession& s, std::string_view resource, std::string_view id) {
    // The test for emptiness is part of the delete itself. If another caller saves a record or
    // sets a time just before it, the filter no longer matches and the document stays. The stamps
    // (updatedAt, by, rev) do not keep a document alive.
    auto filter = keyFilter(resource, id);
    appendExists(filter.get(), "record", false);
    appendExists(filter.get(), "publishAt", false);
    appendExists(filter.get(), "unpublishAt", false);
    auto gone = deleteOne(s, *filter);
    if (!gone) return Fail(std::move(gone.error()));
    return {};
}

std::optional<model::Time> iterTime(const bson_iter_t& it) {
    if (!BSON_ITER_HOLDS_DATE_TIME(&it)) return std::nullopt;
    return model::Time::FromUnixMillis(bson_iter_date_time(&it));
}

// The update that puts a record into a draft, stamped with who saved it and when, under a
// fresh revision.
mongo::BsonPtr recordSet(const Encoder& record, model::Time now, std::string_view by) {
    // Only the named fields are set, so times already scheduled on the draft survive a save. The
    // $set document is closed before returning, which lets DraftTakeBack append an $unset to the
    // same update.
    mongo::BsonPtr update(bson_new());
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    appendRecord(&set, record);
    appendTime(&set, "updatedAt", now);
    db::AppendUtf8(&set, "by", by);
    appendRev(&set);
    bson_append_document_end(update.get(), &set);
    return update;
}

}  // namespace

// Walks the fields in whatever order they are stored. Unknown keys are passed over, as are an _id,
// record or rev of another BSON type, which leave `meta` as it was.
Status DraftDecode(const bson_t& doc, DraftMeta& meta, const Decoder& record) {
    bson_iter_t it;
    if (!bson_iter_init(&it, &doc)) return Fail("a draft document that cannot be read");
    while (bson_iter_next(&it)) {
        const std::string_view key = bson_iter_key(&it);
        if (key == "_id" && BSON_ITER_HOLDS_OID(&it)) {
            meta.Id = db::FromBsonOid(*bson_iter_oid(&it)).Hex();
        } else if (key == "resource") {
            meta.Resource = db::IterUtf8(it);
        } else if (key == "record" && BSON_ITER_HOLDS_DOCUMENT(&it)) {
            meta.HasRecord = true;
            // Without a decoder the caller still learns that a record is there, at no decoding
            // cost.
            if (!record) continue;
            uint32_t len = 0;
            const uint8_t* data = nullptr;
            bson_iter_document(&it, &len, &data);
            // A read-only view over the bytes of `doc`, not a copy: the decoder must not keep
            // pointers into it beyond the life of `doc`.
            bson_t sub;
            if (!bson_init_static(&sub, data, len)) return Fail("a draft's record that cannot be read");
            if (Status st = record(sub); !st) return st;
        } else if (key == "publishAt") {
            meta.PublishAt = iterTime(it);
        } else if (key == "unpublishAt") {
            meta.UnpublishAt = iterTime(it);
        } else if (key == "updatedAt") {
            meta.UpdatedAt = iterTime(it).value_or(model::Time{});
        } else if (key == "by") {
            meta.By = db::IterUtf8(it);
        } else if (key == "rev" && BSON_ITER_HOLDS_OID(&it)) {
            meta.Rev = db::FromBsonOid(*bson_iter_oid(&it)).Hex();
        }
    }
    return {};
}

// Gives an empty optional when there is no such draft, and a failure only when the lookup or the
// decoding fails.
Result<std::optional<DraftMeta>> DraftRead(const RepoSession& s, std::string_view resource, std::string_view id,
                                           const Decoder& record) {
    auto filter = keyFilter(resource, id);
    std::optional<DraftMeta> found;
    auto c = drafts(s);
    if (!c) return Fail(std::move(c.error()));
    mongo::StackBson opts;
    BSON_APPEND_INT64(opts.get(), "limit", 1);
    BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
    mongo::CursorPtr cursor(mongoc_collection_find_with_opts(c->get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
        DraftMeta meta;
        if (Status st = DraftDecode(*doc, meta, record); !st) return Fail(std::move(st.error()));
        found = std::move(meta);
    }
    bson_error_t err;
    // The cursor stops the same way at the end and on an error, so without this check a failed
    // read would pass for "no draft".
    if (mongoc_cursor_error(cursor.get(), &err)) return Fail(mongo::FromBson(err));
    return found;
}

Status DraftPut(const RepoSession& s, std::string_view resource, std::string_view id, const Encoder& record,
                model::Time now, std::string_view by) {
    auto filter = keyFilter(resource, id);
    mongo::BsonPtr update = recordSet(record, now, by);
    // Creates the draft or overwrites its record. If the identifier is held by a document of
    // another resource, the filter misses it, the upsert tries to insert, and the duplicate _id
    // makes the call fail instead of overwriting that document.
    auto w = updateOne(s, *filter, *update, true);
    if (!w) return Fail(std::move(w.error()));
    return {};
}

// Gives true to the caller that may publish revision `rev`, false when another has it or it is
// finished. The unique _id of the claims collection decides: of several callers inserting the same
// key at once, one succeeds and the others meet a duplicate.
Result<bool> DraftClaim(const RepoSession& s, std::string_view resource, std::string_view id, std::string_view rev,
                        model::Time now, model::Time staleBefore) {
    auto c = s.Client.GetCollection(std::string(kDraftClaimsCollection));
    if (!c) return Fail(std::move(c.error()));
    const std::string key = claimKey(resource, id, rev);
    const auto insert = [&]() -> Result<bool> {
        mongo::BsonPtr doc(bson_new());
        db::AppendUtf8(doc.get(), "_id", key);
        appendTime(doc.get(), "at", now);
        bson_error_t err;
        if (mongoc_collection_insert_one(c->get(), doc.get(), nullptr, nullptr, &err)) return true;
        if (err.code == kDuplicateKey) return false;
        return Fail(mongo::FromBson(err));
    };
    auto taken = insert();
    // A failure or a won claim ends here; only a claim held already goes on to the check for
    // staleness.
    if (!taken || *taken) return taken;
    // Taken before: by a caller that may have died between its claim and its finish.
    mongo::BsonPtr filter(bson_new());
    db::AppendUtf8(filter.get(), "_id", key);
    bson_t at;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "at", &at);
    // Strictly before: a claim made at exactly `staleBefore` still holds, one made a millisecond
    // earlier may be taken over.
    appendTime(&at, "$lt", staleBefore);
    bson_append_document_end(filter.get(), &at);
    mongo::CursorPtr cursor(mongoc_collection_find_with_opts(c->get(), filter.get(), nullptr, nullptr));
    const bson_t* doc = nullptr;
    bool stale = false;
    while (mongoc_cursor_next(cursor.get(), &doc)) stale = true;
    bson_error_t err;
    if (mongoc_cursor_error(cursor.get(), &err)) return Fail(mongo::FromBson(err));
    if (!stale) return false;
    // An old claim alone does not prove that its caller died, since DraftPublished leaves claims
    // in place for a while. A finished publish shows in the draft: its record is gone or its rev
    // has changed.
    auto current = DraftRead(s, resource, id);
    if (!current) return Fail(std::move(current.error()));
    if (!*current || !(*current)->HasRecord || (*current)->Rev != rev) return false;  // finished after all
    // The stale claim goes and the insert decides again between the callers taking it over.
    if (!mongoc_collection_delete_one(c->get(), filter.get(), nullptr, nullptr, &err))
        return Fail(mongo::FromBson(err));
    // Two callers may both have found the claim stale. The delete repeats the age condition, so as
    // long as `now` is not before `staleBefore` it cannot remove a claim the other has just
    // renewed; this insert then meets a duplicate and gives false.
    return insert();
}

Status DraftPublished(const RepoSession& s, std::string_view resource, std::string_view id, std::string_view rev,
                      model::Time now, model::Time forgetBefore) {
    // Matching on the published revision protects newer work: if the draft was saved again while
    // the publish ran, its rev differs, nothing matches and the new content stays a draft. That
    // counts as success, and the old claims are still cleared below.
    auto filter = keyFilter(resource, id);
    if (rev.empty()) appendExists(filter.get(), "rev", false);
    else db::AppendOid(filter.get(), "rev", db::ObjectId::Parse(rev));
    mongo::BsonPtr update(bson_new());
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    appendTime(&set, "updatedAt", now);
    appendRev(&set);
    bson_append_document_end(update.get(), &set);
    // The unpublish time is left in place, as it concerns the content now published. A document
    // still holding it survives dropIfEmpty.
    appendUnset(update.get(), {"record", "publishAt"});
    // No upsert: a draft discarded in the meantime must not come back as an empty document.
    auto w = updateOne(s, *filter, *update, false);
    if (!w) return Fail(std::move(w.error()));
    if (Status st = dropIfEmpty(s, resource, id); !st) return st;
    // A claim is kept a while after its publish, so that a caller who read the same content
    // before the publish finished still finds it taken.
    auto c = s.Client.GetCollection(std::string(kDraftClaimsCollection));
    if (!c) return Fail(std::move(c.error()));
    mongo::BsonPtr old(bson_new());
    bson_t at;
    BSON_APPEND_DOCUMENT_BEGIN(old.get(), "at", &at);
    // Chosen by age alone, so this clears old claims of other drafts and resources too, including
    // those whose publish never finished.
    appendTime(&at, "$lt", forgetBefore);
    bson_append_document_end(old.get(), &at);
    bson_error_t err;
    if (!mongoc_collection_delete_many(c->get(), old.get(), nullptr, nullptr, &err)) return Fail(mongo::FromBson(err));
    return {};
}

Status DraftTakeBack(const RepoSession& s, std::string_view resource, std::string_view id, const Encoder& record,
                     model::Time now, std::string_view by) {
    auto filter = keyFilter(resource, id);
    // Puts a record back only where the draft has none. A document with just a time is updated,
    // and a missing one is inserted. One that has a record does not match, so the upsert tries to
    // insert the same _id and fails, which is handled below.
    appendExists(filter.get(), "record", false);
    mongo::BsonPtr update = recordSet(record, now, by);
    appendUnset(update.get(), {"unpublishAt"});
    auto w = updateOne(s, *filter, *update, true);
    if (w) return {};
    // The upsert met the identifier of a draft that is there already (a duplicate key; test
    // databases name that fault differently): that draft stays the draft.
    auto there = DraftRead(s, resource, id);
    // Reports the fault of the write, not of this read, unless a draft with a record explains it.
    if (!there || !*there || !(*there)->HasRecord) return Fail(std::move(w.error()));
    // The update that would have removed the unpublish time did not happen, so it is removed here
    // to reach the same end.
    return DraftClearUnpublish(s, resource, id);
}

Status DraftClearUnpublish(const RepoSession& s, std::string_view resource, std::string_view id) {
    auto filter = keyFilter(resource, id);
    // Without an unpublish time nothing matches and the document is left untouched.
    appendExists(filter.get(), "unpublishAt", true);
    mongo::BsonPtr update(bson_new());
    appendUnset(update.get(), {"unpublishAt"});
    auto w = updateOne(s, *filter, *update, false);
    if (!w) return Fail(std::move(w.error()));
    return dropIfEmpty(s, resource, id);
}

Result<bool> DraftDiscard(const RepoSession& s, std::string_view resource, std::string_view id, bool keepUnpublish) {
    auto filter = keyFilter(resource, id);
    // The condition makes the matched count tell whether there was a record to discard, which is
    // the answer given at the end.
    appendExists(filter.get(), "record", true);
    mongo::BsonPtr update(bson_new());
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    // The new rev also keeps a publish that is still running from matching this document when it
    // calls DraftPublished with the former one.
    appendRev(&set);
    bson_append_document_end(update.get(), &set);
    if (keepUnpublish) appendUnset(update.get(), {"record", "publishAt"});
    else appendUnset(update.get(), {"record", "publishAt", "unpublishAt"});
    auto w = updateOne(s, *filter, *update, false);
    if (!w) return Fail(std::move(w.error()));
    if (Status st = dropIfEmpty(s, resource, id); !st) return Fail(std::move(st.error()));
    // Matched, not deleted: with `keepUnpublish`, a draft of a record and an unpublish time loses
    // the record, stays for its time, and still gives true.
    return w->matched > 0;
}

Status DraftSchedule(const RepoSession& s, std::string_view resource, std::string_view id, const TimeChange& publishAt,
                     const TimeChange& unpublishAt, model::Time now, std::string_view by) {
    auto filter = keyFilter(resource, id);
    mongo::BsonPtr update(bson_new());
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    // Each change has three states: an absent one leaves the stored time alone, a present but
    // empty one clears it, and one with a time sets it. A key therefore never appears in both $set
    // and $unset, which the server would refuse as a conflict.
    if (publishAt && *publishAt) appendTime(&set, "publishAt", **publishAt);
    if (unpublishAt && *unpublishAt) appendTime(&set, "unpublishAt", **unpublishAt);
    appendTime(&set, "updatedAt", now);
    db::AppendUtf8(&set, "by", by);
    appendRev(&set);
    bson_append_document_end(update.get(), &set);
    std::vector<const char*> cleared;
    if (publishAt && !*publishAt) cleared.push_back("publishAt");
    if (unpublishAt && !*unpublishAt) cleared.push_back("unpublishAt");
    // Some servers refuse an empty $unset, so it is added only when there is something to clear.
    if (!cleared.empty()) {
        bson_t unset;
        BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$unset", &unset);
        for (const char* k : cleared) BSON_APPEND_UTF8(&unset, k, "");
        bson_append_document_end(update.get(), &unset);
    }
    auto w = updateOne(s, *filter, *update, true);
    if (!w) return Fail(std::move(w.error()));
    // Clearing times on a draft that does not exist upserts a document of stamps alone; this
    // removes it again.
    return dropIfEmpty(s, resource, id);
}

Result<std::set<std::string>> ExistingIds(const RepoSession& s, std::string_view collection,
                                          const std::vector<std::string>& ids) {
    std::set<std::string> found;
    // Nothing to look for, so no query is sent.
    if (ids.empty()) return found;
    mongo::BsonPtr filter(bson_new());
    bson_t cond, list;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &cond);
    BSON_APPEND_ARRAY_BEGIN(&cond, "$in", &list);
    // A BSON array is a document whose keys are the positions as text: "0", "1", "2" and so on.
    for (size_t i = 0; i < ids.size(); ++i) db::AppendOid(&list, std::to_string(i), db::ObjectId::Parse(ids[i]));
    bson_append_array_end(&cond, &list);
    bson_append_document_end(filter.get(), &cond);
    mongo::BsonPtr opts(bson_new());
    bson_t proj;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &proj);
    // Only the identifiers are fetched. They come back in the form Hex() gives, so callers should
    // compare against that form.
    BSON_APPEND_INT32(&proj, "_id", 1);
    bson_append_document_end(opts.get(), &proj);
    auto c = s.Client.GetCollection(std::string(collection));
    if (!c) return Fail(std::move(c.error()));
    mongo::CursorPtr cursor(mongoc_collection_find_with_opts(c->get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
        bson_iter_t it;
        if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_OID(&it))
            found.insert(db::FromBsonOid(*bson_iter_oid(&it)).Hex());
    }
    bson_error_t err;
    if (mongoc_cursor_error(cursor.get(), &err)) return Fail(mongo::FromBson(err));
    return found;
}

Result<std::vector<DraftDueItem>> DraftDue(const RepoSession& s, model::Time now, size_t limit) {
    std::vector<DraftDueItem> due;
    // Needed for more than speed: the server takes a limit of 0 as no limit.
    if (limit == 0) return due;
    for (DraftAction action : {DraftAction::Publish, DraftAction::Unpublish}) {
        const char* key = action == DraftAction::Publish ? "publishAt" : "unpublishAt";
        mongo::BsonPtr filter(bson_new());
        bson_t at;
        BSON_APPEND_DOCUMENT_BEGIN(filter.get(), key, &at);
        appendTime(&at, "$lte", now);
        bson_append_document_end(filter.get(), &at);
        // DraftSchedule can set a publish time on a draft that has no record yet; such a draft is
        // not due until there is something to publish.
        if (action == DraftAction::Publish) appendExists(filter.get(), "record", true);
        mongo::BsonPtr opts(bson_new());
        bson_t sort, proj;
        BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
        BSON_APPEND_INT32(&sort, key, 1);
        bson_append_document_end(opts.get(), &sort);
        // Either kind alone may fill the answer, so each query fetches up to the full limit of its
        // earliest. With limit 2, publishes at 1 and 4 and unpublishes at 2 and 3 merge to 1, 2,
        // 3, 4 and are cut to 1 and 2.
        BSON_APPEND_INT64(opts.get(), "limit", static_cast<int64_t>(limit));
        // The record is not needed to know what is due.
        BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &proj);
        BSON_APPEND_INT32(&proj, "resource", 1);
        BSON_APPEND_INT32(&proj, key, 1);
        bson_append_document_end(opts.get(), &proj);
        auto c = drafts(s);
        if (!c) return Fail(std::move(c.error()));
        mongo::CursorPtr cursor(mongoc_collection_find_with_opts(c->get(), filter.get(), opts.get(), nullptr));
        const bson_t* doc = nullptr;
        while (mongoc_cursor_next(cursor.get(), &doc)) {
            DraftMeta meta;
            if (Status st = DraftDecode(*doc, meta, {}); !st) return Fail(std::move(st.error()));
            const auto& when = action == DraftAction::Publish ? meta.PublishAt : meta.UnpublishAt;
            // An item needs both a time and an identifier; a document whose _id is not an ObjectId
            // leaves meta.Id empty and is passed over.
            if (!when || meta.Id.empty()) continue;
            due.push_back({meta.Resource, meta.Id, action, *when});
        }
        bson_error_t err;
        if (mongoc_cursor_error(cursor.get(), &err)) return Fail(mongo::FromBson(err));
    }
    // The stable sort keeps publishes, queried first, ahead of unpublishes due at the same
    // millisecond.
    std::stable_sort(due.begin(), due.end(), [](const DraftDueItem& a, const DraftDueItem& b) {
        return a.At.UnixMillis() < b.At.UnixMillis();
    });
    if (due.size() > limit) due.resize(limit);
    return due;
}

}  // namespace wren::repo
