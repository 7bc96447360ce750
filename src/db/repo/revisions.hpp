#pragma once
// The revisions of the content records, which are also the audit trail: one document per
// write (and per refused token on a write route) in the collection "revisions",
//   {_id, resource, recordId?, op, before, change, by, at, route, idempotencyKey?,
//    outcome, client}
// `before` is the record as stored before the write (null for a create), `change` the
// fields the write set (null for a delete). Nothing here reads a filter from text: every
// query is built from the typed values of RevisionFilter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/bson_oid.hpp"
#include "db/repo/repo.hpp"
#include "store/handle.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace wren::repo {

inline constexpr std::string_view kRevisionsCollection = "revisions";

struct Revision {
    db::ObjectId Id;
    std::string Resource;
    std::string RecordId;   // empty: none (a refused token)
    std::string Op;         // create, update, delete, restore, sync, publish, unpublish, refused
    mongo::BsonPtr Before;  // null: none
    mongo::BsonPtr Change;  // null: none
    std::string By;         // the token's id; empty when unknown
    int64_t AtMs = 0;
    std::string Route;
    std::string IdempotencyKey;  // empty: none sent
    std::string Outcome;         // ok, refused, failed
    std::string Client;
    bool Documents = true;  // false: before and change were not read, and are not written
};

// {"_id","resource","recordId","op","before","change","by","at","route","idempotencyKey",
// "outcome","client"}: recordId and idempotencyKey only when set; before and change as
// stored documents are listed (null when none; left out when not read); at in RFC 3339 UTC.
void WriteJson(json::Writer& w, const Revision& r);

// Inserts the revision; a zero Id is generated.
Status RevInsert(const RepoSession& s, const Revision& r);

// The stored document of a record, if there is one: the state a revision keeps as before.
Result<std::optional<mongo::BsonPtr>> RevReadRecord(const RepoSession& s, std::string_view collection,
                                                    std::string_view id);

// Deletes the record with that identifier and gives what it deleted, in one command
// (findAndModify with remove): the summary RepoDeleteDoc gives, and the record as it was.
struct Removed {
    DeleteSummary Summary;
    mongo::BsonPtr Record;  // null when nothing was deleted
};
Result<Removed> RevDeleteReturning(const RepoSession& s, std::string_view collection, std::string_view id);

Result<std::optional<Revision>> RevRead(const RepoSession& s, const db::ObjectId& id);

// What a list keeps; every member that is set must match exactly (From and To bound at).
struct RevisionFilter {
    std::optional<std::string> Resource;
    std::optional<std::string> RecordId;
    std::optional<std::string> By;
    std::optional<std::string> Route;
    std::optional<std::string> Outcome;
    std::optional<int64_t> FromMs;  // at >= From
    std::optional<int64_t> ToMs;    // at < To
    bool WithDocuments = true;      // false: before and change are not read
};

struct RevisionPage {
    std::vector<Revision> List;
    int64_t Total = 0;
    int64_t Page = 0;
    int64_t Size = 0;
};
// {"list":[...],"total":n,"page":p,"size":s}, as the content lists are shaped.
void WriteJson(json::Writer& w, const RevisionPage& p);

// Newest first (at, then _id, descending); page counted from 1, size above 0.
Result<RevisionPage> RevList(const RepoSession& s, const RevisionFilter& f, int64_t page, int64_t size);

// Deletes up to `limit` revisions written before `beforeMs` (only those of `op` when
// given); gives how many.
Result<int64_t> RevSweepOlder(const RepoSession& s, int64_t beforeMs, int64_t limit,
                              std::optional<std::string_view> op = std::nullopt);
// For up to `records` records holding more than `keep` revisions, deletes their oldest
// beyond `keep`; gives how many were deleted.
Result<int64_t> RevSweepBeyond(const RepoSession& s, int64_t keep, int64_t records);

// An encoder that appends every field of `doc` but "_id" (for a $set back to it), or every
// field (for an insert under its old identifier).
Encoder CopyFields(const bson_t& doc, bool withId);
// The document `encode` appends to an empty one.
mongo::BsonPtr EncodeDocument(const Encoder& encode);

}  // namespace wren::repo
