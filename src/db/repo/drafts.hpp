#pragma once
// The editors' drafts and schedules, beside the public collections: one document per
// record that has either, keyed by the record's identifier:
//   {_id, resource, record?, publishAt?, unpublishAt?, updatedAt, by, claim?}
// `record` is the record's stored form as its public collection would hold it; a document
// without one holds only a schedule (an unpublishAt for a published record). `claim` marks a
// publish under way, so that two callers never both write one draft.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/bson_oid.hpp"
#include "db/model/time.hpp"
#include "db/repo/repo.hpp"
#include "util/error.hpp"

namespace wren::repo {

inline constexpr std::string_view kDraftsCollection = "drafts";

struct DraftMeta {
    std::string Id;  // 24 hexadecimal characters
    std::string Resource;
    bool HasRecord = false;
    std::optional<model::Time> PublishAt;
    std::optional<model::Time> UnpublishAt;
    model::Time UpdatedAt;
    std::string By;
};

// Reads a stored draft document: its times and, when it holds one, its record handed to
// `record` (may be empty).
Status DraftDecode(const bson_t& doc, DraftMeta& meta, const Decoder& record);

// The document of that record (a malformed identifier matches nothing).
Result<std::optional<DraftMeta>> DraftRead(const RepoSession& s, std::string_view resource, std::string_view id,
                                           const Decoder& record = {});

// Stores `record` as the draft of that record (made when absent); a publish under way on
// the earlier content no longer removes it.
Status DraftPut(const RepoSession& s, std::string_view resource, std::string_view id, const Encoder& record,
                model::Time now, std::string_view by);

// Marks the draft's record as being published by `nonce`, when it has one and no other
// publish holds it (or the other's mark is older than `staleBefore`); gives the document as
// it was claimed, none when there is nothing to claim.
Result<std::optional<DraftMeta>> DraftClaim(const RepoSession& s, std::string_view resource, std::string_view id,
                                            const db::ObjectId& nonce, model::Time now, model::Time staleBefore,
                                            const Decoder& record);

// After the publish that `nonce` claimed: the record and its publishAt leave the document
// (while nobody saved a newer record meanwhile); a document left with nothing goes.
Status DraftPublished(const RepoSession& s, std::string_view resource, std::string_view id, const db::ObjectId& nonce,
                      model::Time now);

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
