#pragma once
// The document repository: the only road from the endpoints to MongoDB. Six generic
// operations on a named collection of the selected database; records go to documents
// and back through their own AppendBson / DecodeBson (found by argument lookup).
// Every operation takes a client from the pool and gives it back before returning.
#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "db/repo/filter.hpp"
#include "db/repo/result.hpp"
#include "util/error.hpp"

namespace wren::repo {

// The operation context: no deadline and no cancellation, so a call ends only by the
// driver's own time limits.
struct Background {};

// Made afresh for every repository call; never stored.
struct RepoSession {
    Background Ctx;
    const db::MongoDB& Client;
};

inline RepoSession NewRepoSession(const db::MongoDB& client) { return RepoSession{Background{}, client}; }

// (field, direction) pairs, 1 ascending and -1 descending; empty means no sort.
using SortSpec = std::vector<std::pair<std::string, int>>;

struct DocSearchOptions {
    std::string CollectName;
    Map Query;
    std::vector<std::string> Project;  // empty: whole documents
};

struct PageSearchOptions {
    std::string CollectName;
    int64_t Page = 0;  // counted from 1
    int64_t Size = 0;  // 0 or less: no paging, the whole matching set
    Map Query;
    std::vector<std::string> Project;  // empty: whole documents
    SortSpec Sort;
    // Set: once the documents held pass SpillBytes (as stored), they go to Spill in order
    // and are dropped, and so does every later one as the cursor gives it, so a page is
    // never held whole (PageResult::Spilled). An error of Spill ends the read.
    size_t SpillBytes = 0;
    std::function<Status(const bson_t&)> Spill;
};

template <class R>
concept Storable = requires(const R& in, R& out, bson_t* doc, const bson_t& stored) {
    AppendBson(in, doc);
    { DecodeBson(stored, out) } -> std::same_as<Status>;
};

using Decoder = std::function<Status(const bson_t&)>;
using Encoder = std::function<void(bson_t*)>;

// Inserts the document; a missing "_id" is generated and put first. Gives the "_id" as
// 24 lower-case hexadecimal characters.
Result<std::string> RepoAddDoc(const RepoSession& s, std::string_view collection, const bson_t& doc);
// The same with the document that `encode` appends to an empty one.
Result<std::string> RepoAddDoc(const RepoSession& s, std::string_view collection, const Encoder& encode);
// Deletes the document with that identifier; a malformed one matches nothing.
Result<DeleteSummary> RepoDeleteDoc(const RepoSession& s, std::string_view collection, std::string_view id);
// {"$set": fields} on the document with that identifier; nothing is inserted. With
// `unchanged`, only while the document's fields still equal those entries (so a write
// derived from an earlier read never overwrites a change made since: MatchedCount 0).
Result<UpdateSummary> RepoUpdateSetDoc(const RepoSession& s, std::string_view collection, std::string_view id,
                                       const bson_t& fields, const Map& unchanged = {});
Result<UpdateSummary> RepoUpdateSetDoc(const RepoSession& s, std::string_view collection, std::string_view id,
                                       const Encoder& encode, const Map& unchanged = {});
// The document with that identifier replaced whole by the one `encode` appends (its "_id"
// kept); nothing is inserted.
Result<UpdateSummary> RepoReplaceDoc(const RepoSession& s, std::string_view collection, std::string_view id,
                                     const Encoder& encode);
// The first match in natural order, handed to `decode`; false when nothing matches.
Result<bool> RepoSeachDoc(const RepoSession& s, const DocSearchOptions& o, const Decoder& decode);
// One page and the total count of the filter (a failed count leaves 0).
Result<PageResult> RepoPageSearch(const RepoSession& s, const PageSearchOptions& o);
// Every document of the search, handed to `decode` in cursor order.
Status RepoDocsSearch(const RepoSession& s, const PageSearchOptions& o, const Decoder& decode);

template <Storable R>
Result<std::string> RepoAddDoc(const RepoSession& s, std::string_view collection, const R& record) {
    return RepoAddDoc(s, collection, Encoder([&record](bson_t* doc) { AppendBson(record, doc); }));
}

// Only the record's non-empty fields are set; the others keep their stored values.
template <Storable R>
Result<UpdateSummary> RepoUpdateSetDoc(const RepoSession& s, std::string_view collection, std::string_view id,
                                       const R& record, const Map& unchanged = {}) {
    return RepoUpdateSetDoc(s, collection, id, Encoder([&record](bson_t* doc) { AppendBson(record, doc); }), unchanged);
}

// Fills the caller's zero record; fields the document lacks keep their zero values.
template <Storable R>
Result<bool> RepoSeachDoc(const RepoSession& s, const DocSearchOptions& o, R& target) {
    return RepoSeachDoc(s, o, [&target](const bson_t& doc) { return DecodeBson(doc, target); });
}

// Appends every found document, decoded, to the caller's list.
template <Storable R>
Status RepoDocsSearch(const RepoSession& s, const PageSearchOptions& o, std::vector<R>& target) {
    return RepoDocsSearch(s, o, [&target](const bson_t& doc) -> Status {
        R record{};
        Status st = DecodeBson(doc, record);
        if (st) target.push_back(std::move(record));
        return st;
    });
}

}  // namespace wren::repo
