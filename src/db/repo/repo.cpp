#include "db/repo/repo.hpp"

#include <limits>
#include <memory>
#include <optional>

#include "db/bson_util.hpp"
#include "fiber/beside.hpp"
#include "log/log.hpp"
#include "store/mongo.hpp"

namespace wren::repo {
namespace {

Result<mongo::Collection> collection(const RepoSession& s, std::string_view name) {
    return s.Client.GetCollection(std::string(name));
}

// Reports no error of its own: an identifier that does not parse still yields a filter, so callers
// see a count of 0 instead of a failure.
mongo::BsonPtr idFilter(std::string_view id) {
    mongo::BsonPtr filter(bson_new());
    db::AppendOid(filter.get(), "_id", db::ObjectId::Parse(id));
    return filter;
}

// A field that is absent or not numeric also gives 0, so a caller cannot tell that from a real 0.
int64_t replyCount(const bson_t* reply, const char* key) {
    bson_iter_t it;
    return bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it) ? bson_iter_as_int64(&it) : 0;
}

// Size × (Page − 1), held at the 64-bit limits instead of wrapping, so that a huge page
// stays a huge skip and a page of 0 or below stays negative (the database refuses it).
int64_t skipFor(int64_t page, int64_t size) {
    int64_t pagesBefore, skip;
    // Page 3 of size 20 gives 2 × 20 = 40, and page 0 gives −20. The caller passes only sizes
    // above 0, so on overflow the sign of the page alone tells which limit applies.
    if (__builtin_sub_overflow(page, 1, &pagesBefore) || __builtin_mul_overflow(size, pagesBefore, &skip)) {
        return page > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return skip;
}

void appendProjection(bson_t* opts, const std::vector<std::string>& project) {
    // Without names the option is left out, which means whole documents. With names, MongoDB still
    // returns "_id" too, since nothing here excludes it.
    if (project.empty()) return;
    bson_t proj;
    BSON_APPEND_DOCUMENT_BEGIN(opts, "projection", &proj);
    for (const auto& name : project) bson_append_int32(&proj, name.data(), db::KeyLength(name), 1);
    bson_append_document_end(opts, &proj);
}

constexpr int32_t kSpillBatch = 128;

mongo::BsonPtr pageOptions(const PageSearchOptions& o) {
    mongo::BsonPtr opts(bson_new());
    if (o.Size > 0) {
        BSON_APPEND_INT64(opts.get(), "limit", o.Size);
        BSON_APPEND_INT64(opts.get(), "skip", skipFor(o.Page, o.Size));
    }
    if (!o.Sort.empty()) {
        bson_t sort;
        BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
        for (const auto& [field, direction] : o.Sort) {
            bson_append_int32(&sort, field.data(), db::KeyLength(field), direction);
        }
        bson_append_document_end(opts.get(), &sort);
    }
    appendProjection(opts.get(), o.Project);
    // A page that may be streamed comes in batches of a bounded count, so the driver never
    // holds the whole of a large one either (MongoDB bounds a batch at 16 MiB; the test
    // database sends the whole result at once).
    if (o.Spill) BSON_APPEND_INT32(opts.get(), "batchSize", kSpillBatch);
    return opts;
}

// Runs the find and hands every document to `each`, stopping at its first failure.
// The cursor is destroyed on every path.
Status readCursor(mongoc_collection_t* coll, const bson_t& filter, const bson_t& opts, const Decoder& each) {
    mongo::CursorPtr cursor(mongoc_collection_find_with_opts(coll, &filter, &opts, nullptr));
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
        // The document belongs to the cursor and lasts only until the next step, so `each` must
        // copy what it keeps.
        if (Status st = each(*doc); !st) return st;
    }
    bson_error_t err;
    // The loop ends the same way after the last document and on a failure; without this check a
    // broken read would pass for a complete one. Documents already handed over are not taken back.
    if (mongoc_cursor_error(cursor.get(), &err)) return Fail(mongo::FromBson(err));
    return {};
}

}  // namespace

Result<std::string> RepoAddDoc(const RepoSession& s, std::string_view name, const bson_t& doc) {
    const bson_t* toInsert = &doc;
    // Declared out here because toInsert may point to its document until the insert is done.
    mongo::BsonPtr withId;
    bson_iter_t it;
    db::ObjectId id;
    if (bson_iter_init_find(&it, &doc, "_id")) {
        if (!BSON_ITER_HOLDS_OID(&it)) return Fail("the document's \"_id\" is not an ObjectID");
        id = db::FromBsonOid(*bson_iter_oid(&it));
    } else {
        // The identifier goes first, as the database puts it anyway.
        id = db::ObjectId::Generate();
        withId.reset(bson_new());
        db::AppendOid(withId.get(), "_id", id);
        bson_concat(withId.get(), &doc);
        toInsert = withId.get();
    }
    auto coll = collection(s, name);
    if (!coll) return Fail(std::move(coll.error()));
    bson_error_t err;
    if (!mongoc_collection_insert_one(coll->get(), toInsert, nullptr, nullptr, &err)) return Fail(mongo::FromBson(err));
    return id.Hex();
}

Result<std::string> RepoAddDoc(const RepoSession& s, std::string_view name, const Encoder& encode) {
    mongo::BsonPtr doc(bson_new());
    encode(doc.get());
    return RepoAddDoc(s, name, *doc);
}

Result<DeleteSummary> RepoDeleteDoc(const RepoSession& s, std::string_view name, std::string_view id) {
    auto filter = idFilter(id);
    auto coll = collection(s, name);
    if (!coll) return Fail(std::move(coll.error()));
    mongo::StackBson reply;
    bson_error_t err;
    if (!mongoc_collection_delete_one(coll->get(), filter.get(), nullptr, reply.get(), &err)) {
        return Fail(mongo::FromBson(err));
    }
    return DeleteSummary{replyCount(reply.get(), "deletedCount")};
}

Result<UpdateSummary> RepoUpdateSetDoc(const RepoSession& s, std::string_view name, std::string_view id,
                                       const bson_t& fields, const Map& unchanged) {
    mongo::BsonPtr update(bson_new());
    BSON_APPEND_DOCUMENT(update.get(), "$set", &fields);
    auto filter = idFilter(id);
    // The extra entries join "_id" in one filter, so the server checks them and writes in a single
    // atomic step on the document. A MatchedCount of 0 therefore means either a missing document
    // or a changed one.
    if (!unchanged.empty()) bson_concat(filter.get(), BuildDocFilter(unchanged).get());
    auto coll = collection(s, name);
    if (!coll) return Fail(std::move(coll.error()));
    mongo::StackBson reply;
    bson_error_t err;
    if (!mongoc_collection_update_one(coll->get(), filter.get(), update.get(), nullptr, reply.get(), &err)) {
        return Fail(mongo::FromBson(err));
    }
    // A document that already held these values gives MatchedCount 1 and ModifiedCount 0.
    return UpdateSummary{replyCount(reply.get(), "matchedCount"), replyCount(reply.get(), "modifiedCount"),
                         replyCount(reply.get(), "upsertedCount")};
}

Result<UpdateSummary> RepoUpdateSetDoc(const RepoSession& s, std::string_view name, std::string_view id,
                                       const Encoder& encode, const Map& unchanged) {
    mongo::BsonPtr fields(bson_new());
    encode(fields.get());
    return RepoUpdateSetDoc(s, name, id, *fields, unchanged);
}

Result<UpdateSummary> RepoReplaceDoc(const RepoSession& s, std::string_view name, std::string_view id,
                                     const Encoder& encode) {
    mongo::BsonPtr doc(bson_new());
    encode(doc.get());
    auto filter = idFilter(id);
    auto coll = collection(s, name);
    if (!coll) return Fail(std::move(coll.error()));
    mongo::StackBson reply;
    bson_error_t err;
    if (!mongoc_collection_replace_one(coll->get(), filter.get(), doc.get(), nullptr, reply.get(), &err)) {
        return Fail(mongo::FromBson(err));
    }
    return UpdateSummary{replyCount(reply.get(), "matchedCount"), replyCount(reply.get(), "modifiedCount"),
                         replyCount(reply.get(), "upsertedCount")};
}

Result<bool> RepoSeachDoc(const RepoSession& s, const DocSearchOptions& o, const Decoder& decode) {
    auto filter = BuildDocFilter(o.Query);
    mongo::StackBson opts;  // a few bytes: no allocation
    BSON_APPEND_INT64(opts.get(), "limit", 1);
    // The server closes the cursor after this one batch, so no further command is needed to end
    // it.
    BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
    appendProjection(opts.get(), o.Project);
    auto coll = collection(s, o.CollectName);
    if (!coll) return Fail(std::move(coll.error()));
    bool found = false;
    Status st = readCursor(coll->get(), *filter, *opts.get(), [&](const bson_t& doc) {
        found = true;
        return decode(doc);
    });
    if (!st) return Fail(std::move(st.error()));
    return found;
}

Result<PageResult> RepoPageSearch(const RepoSession& s, const PageSearchOptions& o) {
    const std::shared_ptr<const bson_t> filter(BuildPageFilter(o.Query).release(), mongo::BsonDeleter{});
    // The total is a second command. On an I/O thread it runs beside the page's, on a
    // client of its own, so the request waits for the slower of the two instead of both.
    // Either way the total may disagree with the page when documents change meanwhile.
    fiber::Beside<int64_t> total([&client = s.Client, name = o.CollectName, filter]() -> Result<int64_t> {
        auto coll = client.GetCollection(name);
        if (!coll) return Fail(std::move(coll.error()));
        bson_error_t err;
        const int64_t n = mongoc_collection_count_documents(coll->get(), filter.get(), nullptr, nullptr, nullptr, &err);
        if (n < 0) return Fail(mongo::FromBson(err));
        return n;
    });
    auto opts = pageOptions(o);
    PageResult page{{}, 0, o.Page, o.Size};
    Status st = [&] {
        // Gives its client back before the wait for the total, which may need one.
        auto coll = collection(s, o.CollectName);
        if (!coll) return Status(Fail(std::move(coll.error())));
        return readCursor(coll->get(), *filter, *opts, [&](const bson_t& doc) -> Status {
            if (page.Spilled) return o.Spill(doc);
            page.List.Push(doc);
            if (!o.Spill || page.List.Bytes() <= o.SpillBytes) return {};
            page.Spilled = true;
            Status spilled;
            page.List.ForEach([&](const bson_t& held) {
                if (spilled) spilled = o.Spill(held);
            });
            page.List.Clear();
            return spilled;
        });
    }();
    const Result<int64_t> n = total.Join();
    if (!st) return Fail(std::move(st.error()));
    // A failed count leaves the total at 0 and fails nothing; the error log says why.
    if (n) page.Total = *n;
    else log::Errorf("page total of {} not counted: {}", o.CollectName, n.error().Text());
    return page;
}

// Takes the same options as a page search, but its filter comes from BuildListFilter and there is
// no total. If decoding fails midway, the documents before it have already been handed on.
Status RepoDocsSearch(const RepoSession& s, const PageSearchOptions& o, const Decoder& decode) {
    auto filter = BuildListFilter(o.Query);
    auto opts = pageOptions(o);
    auto coll = collection(s, o.CollectName);
    if (!coll) return Fail(std::move(coll.error()));
    return readCursor(coll->get(), *filter, *opts, decode);
}

}  // namespace wren::repo
