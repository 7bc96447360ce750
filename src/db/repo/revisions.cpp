/*
 * Writes, reads, lists and prunes revisions, and reads or removes the content records they
 * describe. A Revision becomes BSON in RevInsert and comes back through decode, so the field names
 * in the two must agree. Listing and the per-record sweep share one sort order, newest first, so
 * what a sweep drops is the tail of what a list shows. Both sweeps first collect identifiers and
 * then delete by them. Driver failures come back as errors, except that a failed count leaves a
 * page's total at 0.
 */
#include "db/repo/revisions.hpp"

#include <memory>

#include "db/bson_json.hpp"
#include "db/bson_util.hpp"
#include "db/model/time.hpp"
#include "fiber/beside.hpp"
#include "log/log.hpp"
#include "store/mongo.hpp"

namespace wren::repo {
namespace {

Result<mongo::Collection> revisions(const RepoSession& s) {
    return s.Client.GetCollection(std::string(kRevisionsCollection));
}

// Writes an explicit null rather than leaving the key out, so a stored revision has both "before"
// and "change"; document() turns that null back into an empty pointer.
void appendDocOrNull(bson_t* out, const char* key, const mongo::BsonPtr& doc) {
    if (doc) BSON_APPEND_DOCUMENT(out, key, doc.get());
    else BSON_APPEND_NULL(out, key);
}

void appendOptional(bson_t* out, const char* key, const std::string& value) {
    if (!value.empty()) db::AppendUtf8(out, key, value);
}

// A value of another type reads as empty, so one odd field does not fail the whole revision.
std::string text(const bson_iter_t& it) { return BSON_ITER_HOLDS_UTF8(&it) ? std::string(db::IterUtf8(it)) : ""; }

// The iterator points into bytes owned by the cursor or the reply, so the result is a copy that
// outlives them. BSON null, like any other type that is not a document, gives a null pointer.
mongo::BsonPtr document(const bson_iter_t& it) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return nullptr;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    return mongo::BsonPtr(bson_new_from_data(data, len));
}

// Takes fields in whatever order they are stored and ignores unknown keys. A field that is missing
// or of the wrong type keeps its default, so a "before" left out by a projection looks the same as
// a stored null; the caller must set Documents to tell them apart.
Revision decode(const bson_t& doc) {
    Revision r;
    bson_iter_t it;
    if (!bson_iter_init(&it, &doc)) return r;
    while (bson_iter_next(&it)) {
        const std::string_view key = bson_iter_key(&it);
        if (key == "_id" && BSON_ITER_HOLDS_OID(&it)) r.Id = db::FromBsonOid(*bson_iter_oid(&it));
        else if (key == "resource") r.Resource = text(it);
        else if (key == "recordId") r.RecordId = text(it);
        else if (key == "op") r.Op = text(it);
        else if (key == "before") r.Before = document(it);
        else if (key == "change") r.Change = document(it);
        else if (key == "by") r.By = text(it);
        else if (key == "at" && BSON_ITER_HOLDS_DATE_TIME(&it)) r.AtMs = bson_iter_date_time(&it);
        else if (key == "route") r.Route = text(it);
        else if (key == "idempotencyKey") r.IdempotencyKey = text(it);
        else if (key == "outcome") r.Outcome = text(it);
        else if (key == "client") r.Client = text(it);
    }
    return r;
}

void writeDocOrNull(json::Writer& w, const mongo::BsonPtr& doc) {
    if (doc) db::WriteBsonJson(w, *doc);
    else w.Null();
}

// Members that are not set add nothing, so an empty filter matches every revision. A member set to
// an empty string still matches, but only revisions where that field is stored as "".
mongo::BsonPtr buildFilter(const RevisionFilter& f) {
    mongo::BsonPtr q(bson_new());
    // Each value is a text element, never a document: nothing a caller sends becomes an operator.
    auto eq = [&](const char* key, const std::optional<std::string>& v) {
        if (v) db::AppendUtf8(q.get(), key, *v);
    };
    eq("resource", f.Resource);
    eq("recordId", f.RecordId);
    eq("by", f.By);
    eq("route", f.Route);
    eq("outcome", f.Outcome);
    // Both bounds go into one sub-document, closed before the filter is used. The range is half
    // open: FromMs 1000 and ToMs 2000 take 1000 to 1999, so adjoining ranges never share a
    // revision.
    if (f.FromMs || f.ToMs) {
        bson_t range;
        BSON_APPEND_DOCUMENT_BEGIN(q.get(), "at", &range);
        if (f.FromMs) BSON_APPEND_DATE_TIME(&range, "$gte", *f.FromMs);
        if (f.ToMs) BSON_APPEND_DATE_TIME(&range, "$lt", *f.ToMs);
        bson_append_document_end(q.get(), &range);
    }
    return q;
}

// The order of the two keys matters: time decides and _id only breaks ties. Without _id, revisions
// of the same millisecond could change places between queries, showing up on two pages or making a
// sweep keep the wrong ones.
void appendNewestFirst(bson_t* opts) {
    bson_t sort;
    BSON_APPEND_DOCUMENT_BEGIN(opts, "sort", &sort);
    BSON_APPEND_INT32(&sort, "at", -1);
    BSON_APPEND_INT32(&sort, "_id", -1);
    bson_append_document_end(opts, &sort);
}

// The _ids the find gives, in order.
Result<std::vector<bson_oid_t>> idsOf(mongoc_collection_t* coll, const bson_t& filter, const bson_t& opts) {
    std::vector<bson_oid_t> ids;
    mongo::CursorPtr cursor(mongoc_collection_find_with_opts(coll, &filter, &opts, nullptr));
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
        bson_iter_t it;
        // The document belongs to the cursor and lasts only until the next step, so the identifier
        // is copied out by value.
        if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_OID(&it)) ids.push_back(*bson_iter_oid(&it));
    }
    bson_error_t err;
    // mongoc_cursor_next returns false both at the end and on failure; without this check a broken
    // read would pass for a shorter list.
    if (mongoc_cursor_error(cursor.get(), &err)) return Fail(mongo::FromBson(err));
    return ids;
}

Result<int64_t> deleteIds(mongoc_collection_t* coll, const std::vector<bson_oid_t>& ids) {
    // Nothing to match, so no command is sent.
    if (ids.empty()) return 0;
    mongo::BsonPtr filter(bson_new());
    bson_t in, list;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &in);
    BSON_APPEND_ARRAY_BEGIN(&in, "$in", &list);
    for (size_t i = 0; i < ids.size(); ++i) {
        // A BSON array is a document keyed "0", "1", "2" and so on, hence the index as text.
        const std::string index = std::to_string(i);
        bson_append_oid(&list, index.c_str(), static_cast<int>(index.size()), &ids[i]);
    }
    // Closed innermost first; the filter is not usable until both are ended.
    bson_append_array_end(&in, &list);
    bson_append_document_end(filter.get(), &in);
    mongo::StackBson reply;
    bson_error_t err;
    if (!mongoc_collection_delete_many(coll, filter.get(), nullptr, reply.get(), &err))
        return Fail(mongo::FromBson(err));
    bson_iter_t it;
    // The server's own count, not ids.size(): if another sweep removed some of these first, only
    // the ones deleted here are counted. The number may arrive in more than one numeric type, so
    // any is accepted.
    return bson_iter_init_find(&it, reply.get(), "deletedCount") && BSON_ITER_HOLDS_NUMBER(&it)
               ? bson_iter_as_int64(&it)
               : 0;
}

}  // namespace

void WriteJson(json::Writer& w, const Revision& r) {
    w.BeginObject().Key("_id").String(r.Id.Hex()).Key("resource").String(r.Resource);
    if (!r.RecordId.empty()) w.Key("recordId").String(r.RecordId);
    w.Key("op").String(r.Op);
    if (r.Documents) {
        w.Key("before");
        writeDocOrNull(w, r.Before);
        w.Key("change");
        writeDocOrNull(w, r.Change);
    }
    w.Key("by").String(r.By);
    w.Key("at").String(model::FormatRfc3339(model::Time::FromUnixMillis(r.AtMs)));
    w.Key("route").String(r.Route);
    if (!r.IdempotencyKey.empty()) w.Key("idempotencyKey").String(r.IdempotencyKey);
    w.Key("outcome").String(r.Outcome).Key("client").String(r.Client).EndObject();
}

void WriteJson(json::Writer& w, const RevisionPage& p) {
    w.BeginObject().Key("list").BeginArray();
    for (const Revision& r : p.List) WriteJson(w, r);
    w.EndArray().Key("total").Int(p.Total).Key("page").Int(p.Page).Key("size").Int(p.Size).EndObject();
}

Status RevInsert(const RepoSession& s, const Revision& r) {
    mongo::BsonPtr doc(bson_new());
    // A generated identifier goes only into the stored document, as r is const. A caller that must
    // find the revision again has to set Id itself.
    db::AppendOid(doc.get(), "_id", r.Id.IsZero() ? db::ObjectId::Generate() : r.Id);
    db::AppendUtf8(doc.get(), "resource", r.Resource);
    // Left out when empty rather than stored as "": RevSweepBeyond tells revisions without a
    // record by the missing field.
    appendOptional(doc.get(), "recordId", r.RecordId);
    db::AppendUtf8(doc.get(), "op", r.Op);
    appendDocOrNull(doc.get(), "before", r.Before);
    appendDocOrNull(doc.get(), "change", r.Change);
    db::AppendUtf8(doc.get(), "by", r.By);
    BSON_APPEND_DATE_TIME(doc.get(), "at", r.AtMs);
    db::AppendUtf8(doc.get(), "route", r.Route);
    appendOptional(doc.get(), "idempotencyKey", r.IdempotencyKey);
    db::AppendUtf8(doc.get(), "outcome", r.Outcome);
    db::AppendUtf8(doc.get(), "client", r.Client);
    auto coll = revisions(s);
    if (!coll) return Fail(std::move(coll.error()));
    bson_error_t err;
    if (!mongoc_collection_insert_one(coll->get(), doc.get(), nullptr, nullptr, &err))
        return Fail(mongo::FromBson(err));
    return {};
}

// An empty optional means that no document matched, while a failed read is an error, so a caller
// can tell a new record from an unreadable one.
Result<std::optional<mongo::BsonPtr>> RevReadRecord(const RepoSession& s, std::string_view collection,
                                                    std::string_view id) {
    auto coll = s.Client.GetCollection(std::string(collection));
    if (!coll) return Fail(std::move(coll.error()));
    mongo::BsonPtr filter(bson_new());
    db::AppendOid(filter.get(), "_id", db::ObjectId::Parse(id));
    mongo::StackBson opts;
    BSON_APPEND_INT64(opts.get(), "limit", 1);
    // With a limit of 1 the first batch holds the whole answer, so the server need not keep a
    // cursor open.
    BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
    mongo::CursorPtr cursor(mongoc_collection_find_with_opts(coll->get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    std::optional<mongo::BsonPtr> out;
    // Copied because the cursor, and the document with it, is gone when the function returns.
    if (mongoc_cursor_next(cursor.get(), &doc)) out.emplace(bson_copy(doc));
    bson_error_t err;
    if (mongoc_cursor_error(cursor.get(), &err)) return Fail(mongo::FromBson(err));
    return out;
}

// Finding and removing happen as one atomic step on the server, so the record returned is exactly
// the one deleted. A read followed by a delete could miss a change made between the two.
Result<Removed> RevDeleteReturning(const RepoSession& s, std::string_view collection, std::string_view id) {
    auto coll = s.Client.GetCollection(std::string(collection));
    if (!coll) return Fail(std::move(coll.error()));
    mongo::BsonPtr filter(bson_new());
    db::AppendOid(filter.get(), "_id", db::ObjectId::Parse(id));
    // The deleter frees the options on each way out, including the error return.
    std::unique_ptr<mongoc_find_and_modify_opts_t, decltype(&mongoc_find_and_modify_opts_destroy)> opts(
        mongoc_find_and_modify_opts_new(), &mongoc_find_and_modify_opts_destroy);
    mongoc_find_and_modify_opts_set_flags(opts.get(), MONGOC_FIND_AND_MODIFY_REMOVE);
    mongo::StackBson reply;
    bson_error_t err;
    if (!mongoc_collection_find_and_modify_with_opts(coll->get(), filter.get(), opts.get(), reply.get(), &err))
        return Fail(mongo::FromBson(err));
    Removed out;
    bson_iter_t it;
    // "value" holds the removed document, or null when nothing matched; document() makes that null
    // an empty pointer, from which the count of 0 follows.
    if (bson_iter_init_find(&it, reply.get(), "value")) out.Record = document(it);
    out.Summary.DeletedCount = out.Record ? 1 : 0;
    return out;
}

Result<std::optional<Revision>> RevRead(const RepoSession& s, const db::ObjectId& id) {
    auto coll = revisions(s);
    if (!coll) return Fail(std::move(coll.error()));
    mongo::BsonPtr filter(bson_new());
    db::AppendOid(filter.get(), "_id", id);
    mongo::StackBson opts;
    BSON_APPEND_INT64(opts.get(), "limit", 1);
    BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
    // Declared after the collection and so destroyed before it, as the cursor still uses the
    // collection's client.
    mongo::CursorPtr cursor(mongoc_collection_find_with_opts(coll->get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    std::optional<Revision> out;
    if (mongoc_cursor_next(cursor.get(), &doc)) out = decode(*doc);
    bson_error_t err;
    if (mongoc_cursor_error(cursor.get(), &err)) return Fail(mongo::FromBson(err));
    return out;
}

Result<RevisionPage> RevList(const RepoSession& s, const RevisionFilter& f, int64_t page, int64_t size) {
    // Shared between the find here and the count running beside it; the task holds its own
    // reference, and neither side changes the filter.
    const std::shared_ptr<const bson_t> filter(buildFilter(f).release(), mongo::BsonDeleter{});
    // The total runs beside the page's find, as the content lists' does.
    fiber::Beside<int64_t> total([&client = s.Client, filter]() -> Result<int64_t> {
        // The task gets its own collection, because a libmongoc client must not be used from two
        // threads at once.
        auto coll = client.GetCollection(std::string(kRevisionsCollection));
        if (!coll) return Fail(std::move(coll.error()));
        bson_error_t err;
        const int64_t n = mongoc_collection_count_documents(coll->get(), filter.get(), nullptr, nullptr, nullptr, &err);
        // The driver reports a failed count as -1.
        if (n < 0) return Fail(mongo::FromBson(err));
        return n;
    });
    RevisionPage out{{}, 0, page, size};
    // Run at once as a lambda so that its early returns still lead to the Join below. Its cursor
    // and collection are also released before the wait for the count.
    Status st = [&]() -> Status {
        auto coll = revisions(s);
        if (!coll) return Fail(std::move(coll.error()));
        mongo::BsonPtr opts(bson_new());
        BSON_APPEND_INT64(opts.get(), "limit", size);
        // Page 3 of size 20 skips 40. A page below 1 would give a negative skip, and a size of 0
        // would mean no limit to the server, so callers must check both.
        BSON_APPEND_INT64(opts.get(), "skip", (page - 1) * size);
        appendNewestFirst(opts.get());
        // The two fields can be whole records, so a list that does not show them keeps them from
        // being sent at all.
        if (!f.WithDocuments) {
            bson_t proj;
            BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &proj);
            BSON_APPEND_INT32(&proj, "before", 0);
            BSON_APPEND_INT32(&proj, "change", 0);
            bson_append_document_end(opts.get(), &proj);
        }
        mongo::CursorPtr cursor(mongoc_collection_find_with_opts(coll->get(), filter.get(), opts.get(), nullptr));
        const bson_t* doc = nullptr;
        while (mongoc_cursor_next(cursor.get(), &doc)) {
            out.List.push_back(decode(*doc));
            out.List.back().Documents = f.WithDocuments;
        }
        bson_error_t err;
        if (mongoc_cursor_error(cursor.get(), &err)) return Fail(mongo::FromBson(err));
        return {};
    }();
    const Result<int64_t> n = total.Join();
    // The find's error decides the result; a failed count is only logged, and the page is still
    // returned with Total 0.
    if (!st) return Fail(std::move(st.error()));
    if (n) out.Total = *n;
    else log::Errorf("page total of revisions not counted: {}", n.error().Text());
    return out;
}

// A delete-many has no limit of its own, so at most `limit` identifiers are read first and then
// deleted, which bounds the work of one call. No order is asked for, so these need not be the very
// oldest. A revision written exactly at beforeMs stays. `limit` must be above 0, as the server
// takes 0 for no limit.
Result<int64_t> RevSweepOlder(const RepoSession& s, int64_t beforeMs, int64_t limit,
                              std::optional<std::string_view> op) {
    auto coll = revisions(s);
    if (!coll) return Fail(std::move(coll.error()));
    mongo::BsonPtr filter(bson_new());
    if (op) db::AppendUtf8(filter.get(), "op", *op);
    bson_t lt;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "at", &lt);
    BSON_APPEND_DATE_TIME(&lt, "$lt", beforeMs);
    bson_append_document_end(filter.get(), &lt);
    mongo::BsonPtr opts(bson_new());
    BSON_APPEND_INT64(opts.get(), "limit", limit);
    mongo::BsonPtr proj(BCON_NEW("_id", BCON_INT32(1)));
    BSON_APPEND_DOCUMENT(opts.get(), "projection", proj.get());
    auto ids = idsOf(coll->get(), *filter, *opts);
    if (!ids) return Fail(std::move(ids.error()));
    return deleteIds(coll->get(), *ids);
}

// Works in two steps: an aggregation names the records with too many revisions, then each is
// trimmed on its own. With keep 50, a record holding 53 loses its 3 oldest and one holding 50 is
// not listed.
Result<int64_t> RevSweepBeyond(const RepoSession& s, int64_t keep, int64_t records) {
    auto coll = revisions(s);
    if (!coll) return Fail(std::move(coll.error()));
    // The records over the bound: grouped in the database, only their keys come back.
    mongo::BsonPtr pipeline(BCON_NEW("pipeline", "[",                                                                 //
                                     "{", "$match", "{", "recordId", "{", "$exists", BCON_BOOL(true), "}", "}", "}",  //
                                     "{", "$group", "{", "_id", "{", "resource", BCON_UTF8("$resource"), "recordId",
                                     BCON_UTF8("$recordId"), "}", "n", "{", "$sum", BCON_INT32(1), "}", "}", "}",  //
                                     "{", "$match", "{", "n", "{", "$gt", BCON_INT64(keep), "}", "}", "}",         //
                                     "{", "$limit", BCON_INT64(records), "}", "]"));
    struct Over {
        std::string resource, recordId;
    };
    // The list is read to its end and its cursor closed before any deletion starts on the same
    // collection.
    std::vector<Over> over;
    {
        mongo::CursorPtr cursor(
            mongoc_collection_aggregate(coll->get(), MONGOC_QUERY_NONE, pipeline.get(), nullptr, nullptr));
        const bson_t* doc = nullptr;
        while (mongoc_cursor_next(cursor.get(), &doc)) {
            bson_iter_t it, key;
            // The group's _id is itself a document, {resource, recordId}, so it is opened with a
            // second iterator.
            if (!bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_DOCUMENT(&it)) continue;
            Over o;
            if (bson_iter_recurse(&it, &key)) {
                while (bson_iter_next(&key)) {
                    const std::string_view k = bson_iter_key(&key);
                    if (k == "resource") o.resource = text(key);
                    else if (k == "recordId") o.recordId = text(key);
                }
            }
            // A recordId that is not text reads as empty and could not be matched by the text
            // filter below, so the group is passed over.
            if (!o.recordId.empty()) over.push_back(std::move(o));
        }
        bson_error_t err;
        if (mongoc_cursor_error(cursor.get(), &err)) return Fail(mongo::FromBson(err));
    }
    int64_t deleted = 0;
    for (const Over& o : over) {
        // Read afresh: a copy sweeping at the same time finds what the other left, so
        // neither deletes more than the bound allows.
        mongo::BsonPtr filter(bson_new());
        db::AppendUtf8(filter.get(), "resource", o.resource);
        db::AppendUtf8(filter.get(), "recordId", o.recordId);
        mongo::BsonPtr opts(bson_new());
        // Skipping the newest `keep` leaves just the older ones to delete, which is right only
        // together with the newest-first sort.
        BSON_APPEND_INT64(opts.get(), "skip", keep);
        appendNewestFirst(opts.get());
        mongo::BsonPtr proj(BCON_NEW("_id", BCON_INT32(1)));
        BSON_APPEND_DOCUMENT(opts.get(), "projection", proj.get());
        auto ids = idsOf(coll->get(), *filter, *opts);
        if (!ids) return Fail(std::move(ids.error()));
        auto n = deleteIds(coll->get(), *ids);
        // An error ends the sweep, but the deletions already made stand; a later sweep counts
        // afresh and goes on from there.
        if (!n) return Fail(std::move(n.error()));
        deleted += *n;
    }
    return deleted;
}

Encoder CopyFields(const bson_t& doc, bool withId) {
    // The encoder may run after `doc` is gone, so it owns a copy. The pointer is shared because
    // std::function needs a callable that can be copied.
    std::shared_ptr<const bson_t> held(bson_copy(&doc), mongo::BsonDeleter{});
    return [held, withId](bson_t* out) {
        bson_iter_t it;
        if (!bson_iter_init(&it, held.get())) return;
        while (bson_iter_next(&it)) {
            if (!withId && std::string_view(bson_iter_key(&it)) == "_id") continue;
            // Copies the value with its BSON type unchanged, so nothing is lost by passing through
            // a record type; -1 says the key ends at its NUL.
            bson_append_iter(out, bson_iter_key(&it), -1, &it);
        }
    };
}

mongo::BsonPtr EncodeDocument(const Encoder& encode) {
    mongo::BsonPtr doc(bson_new());
    encode(doc.get());
    return doc;
}

}  // namespace wren::repo
