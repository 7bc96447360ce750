/*
 * Loads stored documents through the repository's search functions and turns each into an
 * IndexSource. Both entry points request the list fields plus the body and give the raw document
 * to read, which takes out the texts and writes the list item. The bulk call passes documents on
 * one at a time, so the collection is not gathered in memory here.
 */
#include "db/repo/index_source.hpp"

#include <bson/bson.h>

#include "db/bson_json.hpp"
#include "db/bson_util.hpp"
#include "store/mongo.hpp"

namespace wren::repo {
namespace {

// Works on its own copy of the list. The result is never empty, so an empty list fetches only _id
// and content, not whole documents.
std::vector<std::string> withContent(std::vector<std::string> fields) {
    fields.emplace_back("content");
    return fields;
}

std::string oidHex(const bson_iter_t& it) {
    return BSON_ITER_HOLDS_OID(&it) ? db::FromBsonOid(*bson_iter_oid(&it)).Hex() : std::string();
}

IndexSource read(const bson_t& doc) {
    IndexSource out;
    bson_iter_t it;
    if (bson_iter_init(&it, &doc)) {
        while (bson_iter_next(&it)) {
            const std::string_view key = bson_iter_key(&it);
            if (key == "_id") out.id = oidHex(it);
            else if (key == "cid") out.cid = oidHex(it);
            else if (key == "title") out.title = db::IterUtf8(it);
            else if (key == "summary") out.summary = db::IterUtf8(it);
            else if (key == "content") out.content = db::IterUtf8(it);
        }
    }
    // The list item is the document without the body, as the list's projection leaves it.
    mongo::StackBson item;
    // The noinit variant expects item to be initialised already; the closing nullptr ends its list
    // of excluded names.
    bson_copy_to_excluding_noinit(&doc, item.get(), "content", nullptr);
    json::Writer w(out.item);
    db::WriteBsonJson(w, *item.get());
    return out;
}

}  // namespace

Status RepoIndexSources(const RepoSession& s, std::string_view collection, const std::vector<std::string>& listFields,
                        const std::function<void(IndexSource&&)>& each) {
    PageSearchOptions o{.CollectName = std::string(collection), .Project = withContent(listFields)};
    return RepoDocsSearch(s, o, [&](const bson_t& doc) -> Status {
        each(read(doc));
        return {};
    });
}

Result<std::optional<IndexSource>> RepoIndexSource(const RepoSession& s, std::string_view collection,
                                                   std::string_view id, const std::vector<std::string>& listFields) {
    const std::optional<db::ObjectId> oid = db::ObjectId::FromHex(id);
    // An identifier that FromHex refuses counts as no document, not as an error, and no query is
    // sent.
    if (!oid) return std::optional<IndexSource>();
    std::optional<IndexSource> found;
    DocSearchOptions o{std::string(collection), Map{{"_id", *oid}}, withContent(listFields)};
    auto r = RepoSeachDoc(s, o, [&](const bson_t& doc) -> Status {
        found = read(doc);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return found;
}

}  // namespace wren::repo
