#pragma once
// The kept answers of retried writes, shared by every copy of the service: one document
// per idempotency key while its request runs, and one beside it for the kept answer (its
// _id the key's with kAnswerSuffix). Taking a key and keeping an answer are both inserts,
// so two copies never both run a request nor both keep an answer, and the write on the
// path of every keyed answer is one the database does in constant time (a test database
// that scans its collection for any update stays fast).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/repo/repo.hpp"
#include "util/error.hpp"

namespace wren::repo {

inline constexpr std::string_view kIdempotencyCollection = "idempotency_keys";
inline constexpr std::string_view kAnswerSuffix = ":answer";

// {_id, fingerprint, owner, state, status, contentType, answer, createdAt, renewedAt}.
struct IdempotencyRecord {
    std::string Id;           // the scoped key's digest
    std::string Fingerprint;  // the request's digest
    std::string Owner;        // which request holds a running record
    bool Done = false;        // state "done", else "running"
    int32_t Status = 0;
    std::string ContentType;
    std::string Answer;       // the answer's bytes
    int64_t CreatedAtMs = 0;  // ms since the epoch; the expiry counts from it
    // When the holder last said it still runs (the lease counts from it); none in records
    // written before holders renewed, whose lease counts from CreatedAtMs.
    std::optional<int64_t> RenewedAtMs;
};

// Inserts `rec` as running: true when taken, false when a record with its _id exists.
Result<bool> IdemTake(const RepoSession& s, const IdempotencyRecord& rec);
// The record of that _id, if any: its kept answer when there is one (or an older record
// that holds its answer itself), else the running record.
Result<std::optional<IdempotencyRecord>> IdemRead(const RepoSession& s, std::string_view id);
// Gives the running record `held` (as read) to `rec` (its owner, fingerprint and times):
// true when nobody renewed or took it since it was read, so this request now holds it.
Result<bool> IdemTakeOver(const RepoSession& s, const IdempotencyRecord& rec, const IdempotencyRecord& held);
// Says that the running record `owner` holds still runs, at `nowMs`.
Status IdemRenew(const RepoSession& s, std::string_view id, std::string_view owner, int64_t nowMs);
// Keeps the answer of `rec` beside its key. When one is kept already (this request's key
// was taken over while it ran, and so ran twice) the first stays.
Status IdemFinish(const RepoSession& s, const IdempotencyRecord& rec);
// Deletes the running record `owner` holds, so a retry may run.
Status IdemRelease(const RepoSession& s, std::string_view id, std::string_view owner);
// Deletes the records created before `beforeMs`; gives how many.
Result<int64_t> IdemSweep(const RepoSession& s, int64_t beforeMs);

}  // namespace wren::repo
