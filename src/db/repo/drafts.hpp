#pragma once
// The editors' drafts and schedules, beside the public collections: one document per
// record that has either, keyed by the record's identifier:
//   {_id, resource, record?, publishAt?, unpublishAt?, updatedAt, by, rev}
// `record` is the record's stored form as its public collection would hold it; a document
// without one holds only a schedule (an unpublishAt for a published record). `rev` changes
// with every change of the document. A publish first takes the draft's rev in
// "draft_claims" by an insert (the one write every database, test databases too, does
// atomically against a twin), so two callers never both publish the same saved content.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/bson_oid.hpp"
#include "db/model/time.hpp"
#include "db/repo/repo.hpp"
#include "util/error.hpp"

namespace wren::repo {

inline constexpr std::string_view kDraftsCollection = "drafts";
inline constexpr std::string_view kDraftClaimsCollection = "draft_claims";

struct DraftMeta {
    std::string Id;  // 24 hexadecimal characters
    std::string Resource;
    bool HasRecord = false;
    std::optional<model::Time> PublishAt;
    std::optional<model::Time> UnpublishAt;
    model::Time UpdatedAt;
    std::string By;
    std::string Rev;  // 24 hexadecimal characters; empty in a document that has none
};

// Reads a stored draft document: its times and, when it holds one, its record handed to
// `record` (may be empty).
Status DraftDecode(const bson_t& doc, DraftMeta& meta, const Decoder& record);

// The document of that record (a malformed identifier matches nothing).
Result<std::optional<DraftMeta>> DraftRead(const RepoSession& s, std::string_view resource, std::string_view id,
                                           const Decoder& record = {});

// Stores `record` as the draft of that record (made when absent).
Status DraftPut(const RepoSession& s, std::string_view resource, std::string_view id, const Encoder& record,
                model::Time now, std::string_view by);

// Takes the publish of the draft's content `rev`: true for the one caller that takes it;
// false when another took it, unless that one's claim is older than `staleBefore` (its
// caller vanished) and the draft still holds that content, when this caller takes it over.
Result<bool> DraftClaim(const RepoSession& s, std::string_view resource, std::string_view id, std::string_view rev,
                        model::Time now, model::Time staleBefore);

// After the publish of `rev`: the record and its publishAt leave the document (unless a
// newer content was saved meanwhile); a document left with nothing goes. Claims older than
// `forgetBefore` are forgotten.
Status DraftPublished(const RepoSession& s, std::string_view resource, std::string_view id, std::string_view rev,
                      model::Time now, model::Time forgetBefore);

// Before a public record is taken back: `record` becomes the draft unless a draft is there
// already (an editor's working copy wins); the unpublishAt is cleared either way.
Status DraftTakeBack(const RepoSession& s, std::string_view resource, std::string_view id, const Encoder& record,
                     model::Time now, std::string_view by);

// Clears the unpublishAt of that record; a document left with nothing goes.
Status DraftClearUnpublish(const RepoSession& s, std::string_view resource, std::string_view id);

// Drops the draft's record and its publishAt; the document goes unless `keepUnpublish` and it
// holds an unpublishAt. True when there was a record.
Result<bool> DraftDiscard(const RepoSession& s, std::string_view resource, std::string_view id, bool keepUnpublish);

// A change of one schedule time: absent leaves it, a null clears it.
using TimeChange = std::optional<std::optional<model::Time>>;
// Applies the changes to the document of that record, made when absent.
Status DraftSchedule(const RepoSession& s, std::string_view resource, std::string_view id, const TimeChange& publishAt,
                     const TimeChange& unpublishAt, model::Time now, std::string_view by);

// Which of `ids` (24 hexadecimal characters each) name a document of `collection`: the
// public records among the drafts of a page, in one query.
Result<std::set<std::string>> ExistingIds(const RepoSession& s, std::string_view collection,
                                          const std::vector<std::string>& ids);

enum class DraftAction { Publish, Unpublish };
struct DraftDueItem {
    std::string Resource;
    std::string Id;
    DraftAction Action = DraftAction::Publish;
    model::Time At;
};
// The schedules due at `now` (at or before it), earliest first, at most `limit`. A publishAt
// counts only on a document that holds a record.
Result<std::vector<DraftDueItem>> DraftDue(const RepoSession& s, model::Time now, size_t limit);

}  // namespace wren::repo
