/*
 * Keeps media records in a MongoDB collection and searches the content collections for uses of a
 * file. appendKeyed and decode are the two directions between MediaRecord and BSON, so a field
 * added to one needs the other too. Records are read through findAll, and identifiers given by
 * callers pass through oidOf, where a bad one becomes an ordinary not found result. Database
 * failures come back as errors, apart from an empty result or false.
 */
#include "db/repo/media.hpp"

#include <fmt/format.h>

#include "db/bson_util.hpp"
#include "store/mongo.hpp"

namespace wren::repo {
namespace {

constexpr int kDuplicateKey = 11000;

// Writes everything but _id, which the caller appends first. With a Width of 0, height and
// derivatives are left out too, which is how a plain file is stored. Alt and Focal are omitted
// when unset, so decode gives them back as nullopt.
void appendKeyed(bson_t* doc, const MediaRecord& r) {
    db::AppendUtf8(doc, "path", r.Path);
    db::AppendUtf8(doc, "type", r.Type);
    BSON_APPEND_INT64(doc, "bytes", r.Bytes);
    if (r.Width > 0) {
        BSON_APPEND_INT32(doc, "width", r.Width);
        BSON_APPEND_INT32(doc, "height", r.Height);
        // A BSON array is a document whose keys are the indexes "0", "1" and so on. A begun child
        // writes into its parent's buffer, so item must be ended before list takes another entry,
        // and list before doc does.
        bson_t list;
        BSON_APPEND_ARRAY_BEGIN(doc, "derivatives", &list);
        for (size_t i = 0; i < r.Derivatives.size(); ++i) {
            const MediaDerivative& d = r.Derivatives[i];
            const std::string key = std::to_string(i);
            bson_t item;
            BSON_APPEND_DOCUMENT_BEGIN(&list, key.c_str(), &item);
            db::AppendUtf8(&item, "path", d.Path);
            BSON_APPEND_INT32(&item, "width", d.Width);
            BSON_APPEND_INT32(&item, "height", d.Height);
            db::AppendUtf8(&item, "type", d.Type);
            BSON_APPEND_INT64(&item, "bytes", d.Bytes);
            bson_append_document_end(&list, &item);
        }
        bson_append_array_end(doc, &list);
    }
    db::AppendUtf8(doc, "uploader", r.Uploader);
    BSON_APPEND_DATE_TIME(doc, "createTime", r.CreateTime.UnixMillis());
    if (r.Alt) db::AppendUtf8(doc, "alt", *r.Alt);
    if (r.Focal) {
        bson_t focal;
        BSON_APPEND_DOCUMENT_BEGIN(doc, "focal", &focal);
        BSON_APPEND_DOUBLE(&focal, "x", r.Focal->X);
        BSON_APPEND_DOUBLE(&focal, "y", r.Focal->Y);
        bson_append_document_end(doc, &focal);
    }
}

// A value that is not a number reads as 0 instead of failing. Doubles are accepted, so a width
// stored as 640.0 still gives 640.
int64_t number(const bson_iter_t& it) { return BSON_ITER_HOLDS_NUMBER(&it) ? bson_iter_as_int64(&it) : 0; }
double real(const bson_iter_t& it) { return BSON_ITER_HOLDS_NUMBER(&it) ? bson_iter_as_double(&it) : 0; }

MediaDerivative decodeDerivative(bson_iter_t& inner) {
    MediaDerivative d;
    while (bson_iter_next(&inner)) {
        const std::string_view key = bson_iter_key(&inner);
        if (key == "path") d.Path = db::IterUtf8(inner);
        else if (key == "width") d.Width = static_cast<int32_t>(number(inner));
        else if (key == "height") d.Height = static_cast<int32_t>(number(inner));
        else if (key == "type") d.Type = db::IterUtf8(inner);
        else if (key == "bytes") d.Bytes = number(inner);
    }
    return d;
}

// Reports no errors: absent fields keep their defaults, and so do Id, CreateTime, Alt and Focal
// when the stored type is not the expected one. A null alt thus reads as unset, not as empty text.
MediaRecord decode(const bson_t& doc) {
    MediaRecord r;
    bson_iter_t it;
    if (!bson_iter_init(&it, &doc)) return r;
    while (bson_iter_next(&it)) {
        const std::string_view key = bson_iter_key(&it);
        if (key == "_id" && BSON_ITER_HOLDS_OID(&it)) r.Id = db::FromBsonOid(*bson_iter_oid(&it)).Hex();
        else if (key == "path") r.Path = db::IterUtf8(it);
        else if (key == "type") r.Type = db::IterUtf8(it);
        else if (key == "bytes") r.Bytes = number(it);
        else if (key == "width") r.Width = static_cast<int32_t>(number(it));
        else if (key == "height") r.Height = static_cast<int32_t>(number(it));
        else if (key == "uploader") r.Uploader = db::IterUtf8(it);
        else if (key == "createTime" && BSON_ITER_HOLDS_DATE_TIME(&it))
            r.CreateTime = model::Time::FromUnixMillis(bson_iter_date_time(&it));
        else if (key == "alt" && BSON_ITER_HOLDS_UTF8(&it)) r.Alt = std::string(db::IterUtf8(it));
        else if (key == "derivatives" && BSON_ITER_HOLDS_ARRAY(&it)) {
            bson_iter_t list;
            if (!bson_iter_recurse(&it, &list)) continue;
            while (bson_iter_next(&list)) {
                bson_iter_t inner;
                if (BSON_ITER_HOLDS_DOCUMENT(&list) && bson_iter_recurse(&list, &inner))
                    r.Derivatives.push_back(decodeDerivative(inner));
            }
        } else if (key == "focal" && BSON_ITER_HOLDS_DOCUMENT(&it)) {
            bson_iter_t inner;
            if (!bson_iter_recurse(&it, &inner)) continue;
            // Starts at the centre, so a focal document holding only an x of 0.2 reads as 0.2 and
            // 0.5.
            MediaFocal f;
            while (bson_iter_next(&inner)) {
                const std::string_view k = bson_iter_key(&inner);
                if (k == "x") f.X = real(inner);
                else if (k == "y") f.Y = real(inner);
            }
            r.Focal = f;
        }
    }
    return r;
}

// Every record of `filter` in `opts`' order and window, decoded.
Status findAll(const RepoSession& s, const bson_t& filter, const bson_t* opts, std::vector<MediaRecord>& out) {
    auto coll = s.Client.GetCollection(std::string(kMediaCollection));
    if (!coll) return Fail(std::move(coll.error()));
    mongo::CursorPtr cursor(mongoc_collection_find_with_opts(coll->get(), &filter, opts, nullptr));
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) out.push_back(decode(*doc));
    bson_error_t err;
    // mongoc_cursor_next returns false at the end and on failure alike; only this check tells them
    // apart. On failure, out may already hold the records read before it.
    if (mongoc_cursor_error(cursor.get(), &err)) return Fail(mongo::FromBson(err));
    return {};
}

// The outer Result tells of a failed query, the inner optional of a missing record. If several
// records match, the database chooses which one comes back, as no sort is given.
Result<std::optional<MediaRecord>> findOne(const RepoSession& s, const bson_t& filter) {
    mongo::BsonPtr opts(BCON_NEW("limit", BCON_INT64(1)));
    std::vector<MediaRecord> found;
    if (auto st = findAll(s, filter, opts.get(), found); !st) return Fail(std::move(st.error()));
    if (found.empty()) return std::optional<MediaRecord>();
    return std::optional<MediaRecord>(std::move(found.front()));
}

std::optional<db::ObjectId> oidOf(std::string_view id) {
    auto oid = db::ObjectId::FromHex(id);
    if (!oid || oid->IsZero()) return std::nullopt;
    return oid;
}

mongo::BsonPtr byId(const db::ObjectId& id) {
    mongo::BsonPtr f(bson_new());
    db::AppendOid(f.get(), "_id", id);
    return f;
}

// The pattern that matches `text` itself.
std::string literal(std::string_view text) {
    // Puts a backslash before regular expression metacharacters: "a.b" becomes "a\.b", whose dot
    // no longer matches other characters.
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// Looks the path up, then replaces the record found or inserts a new one; rec.Id is not used. If
// two callers both find the path free, the later insert fails with kDuplicateKey, and its second
// attempt finds the other record and replaces it. This needs a unique index on path: without one
// both inserts would succeed. An Alt or Focal absent from rec disappears from the replaced record.
Result<std::string> MediaPut(const RepoSession& s, const MediaRecord& rec) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        mongo::BsonPtr byPath(bson_new());
        db::AppendUtf8(byPath.get(), "path", rec.Path);
        auto existing = findOne(s, *byPath);
        if (!existing) return Fail(std::move(existing.error()));
        auto coll = s.Client.GetCollection(std::string(kMediaCollection));
        if (!coll) return Fail(std::move(coll.error()));
        const db::ObjectId id = *existing ? *oidOf((*existing)->Id) : db::ObjectId::Generate();
        mongo::BsonPtr doc(bson_new());
        // MongoDB refuses a replacement that changes _id, so the document carries the found
        // record's own.
        db::AppendOid(doc.get(), "_id", id);
        appendKeyed(doc.get(), rec);
        bson_error_t err;
        const bool ok = *existing ? mongoc_collection_replace_one(coll->get(), byId(id).get(), doc.get(), nullptr,
                                                                  nullptr, &err)
                                  : mongoc_collection_insert_one(coll->get(), doc.get(), nullptr, nullptr, &err);
        if (ok) return id.Hex();
        // Another copy stored the same path meanwhile: replace its record instead.
        if (err.code != kDuplicateKey || *existing) return Fail(mongo::FromBson(err));
    }
    return Fail(fmt::format("media record of {}: stored twice at once", rec.Path));
}

Result<std::optional<MediaRecord>> MediaById(const RepoSession& s, std::string_view id) {
    const auto oid = oidOf(id);
    if (!oid) return std::optional<MediaRecord>();
    return findOne(s, *byId(*oid));
}

// The dotted name "derivatives.path" matches when any element of the array has that path, so a
// record for a.jpg with a derivative a-400.jpg is found by either name.
Result<std::optional<MediaRecord>> MediaByPath(const RepoSession& s, std::string_view path) {
    mongo::BsonPtr filter(bson_new());
    bson_t any, one, two;
    BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &any);
    BSON_APPEND_DOCUMENT_BEGIN(&any, "0", &one);
    db::AppendUtf8(&one, "path", path);
    bson_append_document_end(&any, &one);
    BSON_APPEND_DOCUMENT_BEGIN(&any, "1", &two);
    db::AppendUtf8(&two, "derivatives.path", path);
    bson_append_document_end(&any, &two);
    bson_append_array_end(filter.get(), &any);
    return findOne(s, *filter);
}

Result<MediaPage> MediaList(const RepoSession& s, int64_t page, int64_t size, std::string_view type) {
    mongo::BsonPtr filter(bson_new());
    if (type.find('/') != std::string_view::npos) {
        db::AppendUtf8(filter.get(), "type", type);
    } else if (!type.empty()) {
        bson_t cond;
        BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "type", &cond);
        // A type without a slash becomes an anchored pattern: "image" gives "^image/", which
        // matches image/png but not a type that merely contains the word.
        std::string pattern = "^";
        pattern.append(literal(type)).push_back('/');
        db::AppendUtf8(&cond, "$regex", pattern);
        bson_append_document_end(filter.get(), &cond);
    }
    mongo::BsonPtr opts(bson_new());
    bson_t sort;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
    BSON_APPEND_INT32(&sort, "createTime", -1);
    // Records created in the same millisecond are ordered by _id; without that their order could
    // differ between queries and a page could repeat or miss one.
    BSON_APPEND_INT32(&sort, "_id", -1);
    bson_append_document_end(opts.get(), &sort);
    // Pages count from 1 and lower values are taken as 1: page 3 of size 20 skips 40, page 0 skips
    // none. With a size of 0 or less neither option is set and the list holds every match.
    if (size > 0) {
        BSON_APPEND_INT64(opts.get(), "skip", (std::max<int64_t>(page, 1) - 1) * size);
        BSON_APPEND_INT64(opts.get(), "limit", size);
    }
    MediaPage out;
    if (auto st = findAll(s, *filter, opts.get(), out.List); !st) return Fail(std::move(st.error()));
    auto coll = s.Client.GetCollection(std::string(kMediaCollection));
    if (!coll) return Fail(std::move(coll.error()));
    bson_error_t err;
    // Counts with the same filter but without skip and limit. It is a second command after the
    // find, so Total can disagree with the list when records change in between.
    const int64_t total = mongoc_collection_count_documents(coll->get(), filter.get(), nullptr, nullptr, nullptr, &err);
    if (total < 0) return Fail(mongo::FromBson(err));
    out.Total = total;
    return out;
}

Result<bool> MediaDescribe(const RepoSession& s, std::string_view id, const std::optional<std::string>& alt,
                           const std::optional<MediaFocal>& focal) {
    const auto oid = oidOf(id);
    if (!oid) return false;
    mongo::BsonPtr update(bson_new());
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    if (alt) db::AppendUtf8(&set, "alt", *alt);
    if (focal) {
        BSON_APPEND_DOUBLE(&set, "focal.x", focal->X);
        BSON_APPEND_DOUBLE(&set, "focal.y", focal->Y);
    }
    bson_append_document_end(update.get(), &set);
    auto coll = s.Client.GetCollection(std::string(kMediaCollection));
    if (!coll) return Fail(std::move(coll.error()));
    mongo::StackBson reply;
    bson_error_t err;
    // With neither value given the $set is empty, which older MongoDB servers refuse, so a plain
    // lookup answers whether the record exists.
    if (!alt && !focal) {
        auto found = findOne(s, *byId(*oid));
        if (!found) return Fail(std::move(found.error()));
        return found->has_value();
    }
    if (!mongoc_collection_update_one(coll->get(), byId(*oid).get(), update.get(), nullptr, reply.get(), &err))
        return Fail(mongo::FromBson(err));
    bson_iter_t it;
    // Uses matchedCount, not modifiedCount: storing the values already there modifies nothing, yet
    // the record exists.
    return bson_iter_init_find(&it, reply.get(), "matchedCount") && number(it) > 0;
}

// Deletes only the database record; the stored files are not touched here. A record that was not
// there gives false, not an error.
Result<bool> MediaRemove(const RepoSession& s, std::string_view id) {
    const auto oid = oidOf(id);
    if (!oid) return false;
    auto coll = s.Client.GetCollection(std::string(kMediaCollection));
    if (!coll) return Fail(std::move(coll.error()));
    mongo::StackBson reply;
    bson_error_t err;
    if (!mongoc_collection_delete_one(coll->get(), byId(*oid).get(), nullptr, reply.get(), &err))
        return Fail(mongo::FromBson(err));
    bson_iter_t it;
    return bson_iter_init_find(&it, reply.get(), "deletedCount") && number(it) > 0;
}

// Searches the collections in turn with an unanchored pattern, so needle may stand anywhere in a
// field, such as inside an article's text. Callers should pass a needle that is not empty, since
// an empty pattern matches any string.
Result<std::vector<MediaUse>> MediaUses(const RepoSession& s, std::string_view needle) {
    struct Where {
        const char* collection;
        const char* name;
        std::vector<const char*> fields;
    };
    const Where places[] = {
        {"article", "title", {"cover", "content"}},
        {"banner", "name", {"cover", "url"}},
        {"category", "name", {"cover"}},
    };
    const std::string pattern = literal(needle);
    std::vector<MediaUse> out;
    for (const Where& w : places) {
        mongo::BsonPtr filter(bson_new());
        bson_t any;
        BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &any);
        for (size_t i = 0; i < w.fields.size(); ++i) {
            const std::string key = std::to_string(i);
            bson_t one, cond;
            BSON_APPEND_DOCUMENT_BEGIN(&any, key.c_str(), &one);
            BSON_APPEND_DOCUMENT_BEGIN(&one, w.fields[i], &cond);
            db::AppendUtf8(&cond, "$regex", pattern);
            bson_append_document_end(&one, &cond);
            bson_append_document_end(&any, &one);
        }
        bson_append_array_end(filter.get(), &any);
        mongo::BsonPtr opts(bson_new());
        bson_t projection;
        BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &projection);
        // MongoDB adds _id to such a projection by itself, so the identifier arrives too, while an
        // article's content is not sent.
        BSON_APPEND_INT32(&projection, w.name, 1);
        bson_append_document_end(opts.get(), &projection);
        // Gives at most 20 hits per collection, so at most 60 over the three; without a sort,
        // which ones is up to the database.
        BSON_APPEND_INT64(opts.get(), "limit", 20);
        auto coll = s.Client.GetCollection(w.collection);
        if (!coll) return Fail(std::move(coll.error()));
        mongo::CursorPtr cursor(mongoc_collection_find_with_opts(coll->get(), filter.get(), opts.get(), nullptr));
        const bson_t* doc = nullptr;
        while (mongoc_cursor_next(cursor.get(), &doc)) {
            MediaUse use{w.collection, {}, {}};
            bson_iter_t it;
            if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_OID(&it))
                use.Id = db::FromBsonOid(*bson_iter_oid(&it)).Hex();
            if (bson_iter_init_find(&it, doc, w.name)) use.Name = db::IterUtf8(it);
            out.push_back(std::move(use));
        }
        bson_error_t err;
        // An error in one collection fails the whole call, and the hits already gathered are
        // dropped.
        if (mongoc_cursor_error(cursor.get(), &err)) return Fail(mongo::FromBson(err));
    }
    return out;
}

}  // namespace wren::repo
