#pragma once
// The path every content resource shares: bind, check the identifier, call the
// repository, answer. A resource states only its differences (collection, sort,
// projection, extra steps), as the category and article handlers show.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "api/controller.hpp"
#include "api/paging.hpp"
#include "db/model/record.hpp"
#include "db/repo/repo.hpp"
#include "log/log.hpp"

namespace wren::api::resource {

inline constexpr std::string_view kBadId = "id错误";
inline constexpr std::string_view kNotFound = "未找到该数据";

// The path parameter "id" as a non-zero identifier, or "id错误".
Result<db::ObjectId> PathId(const http::Context& c);

// The "query" filter of a list request as the repository takes it.
repo::Map ToRepoMap(const FilterMap& filter);

// The content writes every route makes (the resources, the bulk rewrites): through the
// change feed when it is on, so that each change becomes its event; else the plain
// repository calls. Their answers are the repository's either way.
Result<std::string> AddRecord(const ApiSession& s, std::string_view collection, const repo::Encoder& encode);
Result<repo::UpdateSummary> SetRecordFields(const ApiSession& s, std::string_view collection, std::string_view id,
                                            const repo::Encoder& encode, const repo::Map& unchanged = {});
Result<repo::DeleteSummary> DeleteRecord(const ApiSession& s, std::string_view collection, std::string_view id);
// The record with that identifier replaced whole (an update of every field, those the new
// form leaves out removed); nothing is inserted.
Result<repo::UpdateSummary> ReplaceRecord(const ApiSession& s, std::string_view collection, std::string_view id,
                                          const repo::Encoder& encode);

template <model::Record R>
Result<std::string> AddRecord(const ApiSession& s, const R& record) {
    return AddRecord(s, R::kCollection, [&record](bson_t* doc) { model::AppendBson(record, doc); });
}
// Only the record's non-empty fields are set.
template <model::Record R>
Result<repo::UpdateSummary> SetRecordFields(const ApiSession& s, std::string_view id, const R& record,
                                            const repo::Map& unchanged = {}) {
    return SetRecordFields(
        s, R::kCollection, id, [&record](bson_t* doc) { model::AppendBson(record, doc); }, unchanged);
}

// The request body bound into a zero record; a failed binding is logged.
template <model::Record R>
Result<R> BindBody(const http::Context& c) {
    R record{};
    if (Status bound = model::BindJson(c.Body(), record); !bound) {
        log::Error(bound.error());
        return Fail(std::move(bound.error()));
    }
    return record;
}

// Told the identifier of a record that a create, update or delete has just written.
using Written = std::function<void(const std::string& id)>;

// Create: binds the body into a zero record, lets `prepare` adjust it, stamps both
// times (two clock readings) and inserts it; answers the new identifier.
template <model::Record R>
Reply Create(http::Context& c, ApiSession& s, const std::function<void(R&)>& prepare = {},
             const Written& written = {}) {
    Result<R> record = BindBody<R>(c);
    if (!record) return record.error();
    if (prepare) prepare(*record);
    record->CreateTime = model::Time::Now();
    record->UpdateTime = model::Time::Now();
    Result<std::string> id = AddRecord(s, *record);
    if (id && written) written(*id);
    return id;
}

// Delete by the path identifier; answers the deletion summary.
template <model::Record R>
Reply Delete(http::Context& c, ApiSession& s, const Written& written = {}) {
    auto id = PathId(c);
    if (!id) return id.error();
    auto deleted = DeleteRecord(s, R::kCollection, id->Hex());
    if (deleted && written) written(id->Hex());
    return deleted;
}

// Detail: the first record matching `filter`, in its JSON form; "未找到该数据" when none.
template <model::Record R>
Reply Detail(ApiSession& s, repo::Map filter) {
    R record{};
    auto found = repo::RepoSeachDoc(s.CreateRepoCtx(),
                                    repo::DocSearchOptions{std::string(R::kCollection), std::move(filter), {}}, record);
    if (!found) {
        log::Error(found.error());
        return found.error();
    }
    if (!*found) return Fail(std::string(kNotFound));
    return Ok(record);
}

// Update: binds the body; its non-zero "_id" names the document whose fields the
// body's non-empty fields replace. Answers the update summary.
template <model::Record R>
Reply Update(http::Context& c, ApiSession& s, const Written& written = {}) {
    Result<R> record = BindBody<R>(c);
    if (!record) return record.error();
    if (record->Id.IsZero()) return Fail(std::string(kBadId));
    auto updated = SetRecordFields(s, record->Id.Hex(), *record);
    if (updated && written) written(record->Id.Hex());
    return updated;
}

// What ReadPage read: the page held, or its answer already written as the cursor gave it.
struct PageRead {
    Result<repo::PageResult> page;  // when streamed: an error is one that cut the answer short
    bool streamed = false;
};

// The page of `options`. One whose documents pass http.listStreamBytes (as stored) is not
// held: its answer, the same bytes as the held one's (no entity tag, so never a 304 and
// never kept by the answer cache), is written in chunks as the cursor gives the documents,
// where the connection offers that (a fiber's HTTP/1.1 GET). A failure once the answer has
// begun cuts the connection, so the client never takes a cut answer for a whole one.
PageRead ReadPage(http::Context& c, ApiSession& s, repo::PageSearchOptions options);

// A page of stored documents with the total.
inline Reply List(http::Context& c, ApiSession& s, repo::PageSearchOptions options) {
    PageRead read = ReadPage(c, s, std::move(options));
    if (read.streamed) return Reply();  // answered
    return read.page;
}

// The list of a resource whose filter is the "query" parameter unchanged and whose
// items are whole documents: only the order differs.
template <model::Record R>
Reply ListAll(http::Context& c, ApiSession& s, repo::SortSpec sort) {
    PageQuery q = UtilQueryPageSize(c);
    return List(c, s,
                {.CollectName = std::string(R::kCollection),
                 .Page = q.page,
                 .Size = q.size,
                 .Query = ToRepoMap(q.query),
                 .Project = {},
                 .Sort = std::move(sort)});
}

// Detail by the path identifier.
template <model::Record R>
Reply DetailById(http::Context& c, ApiSession& s) {
    auto id = PathId(c);
    if (!id) return id.error();
    return Detail<R>(s, {{"_id", *id}});
}

}  // namespace wren::api::resource
