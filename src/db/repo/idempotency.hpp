#pragma once
// The kept answers of retried writes: one document per idempotency key, shared by every
// copy of the service. Taking a key is an insert, so two copies never both run a request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/repo/repo.hpp"
#include "util/error.hpp"

namespace wren::repo {

inline constexpr std::string_view kIdempotencyCollection = "idempotency_keys";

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
// The record of that _id, if any.
Result<std::optional<IdempotencyRecord>> IdemRead(const RepoSession& s, std::string_view id);
// Gives the running record `held` (as read) to `rec` (its owner, fingerprint and times):
// true when nobody renewed or took it since it was read, so this request now holds it.
Result<bool> IdemTakeOver(const RepoSession& s, const IdempotencyRecord& rec, const IdempotencyRecord& held);
// Says that the running record `owner` holds still runs, at `nowMs`.
Status IdemRenew(const RepoSession& s, std::string_view id, std::string_view owner, int64_t nowMs);
// Keeps the answer in the record of `rec.Id`.
Status IdemFinish(const RepoSession& s, const IdempotencyRecord& rec);
// Deletes the running record `owner` holds, so a retry may run.
Status IdemRelease(const RepoSession& s, std::string_view id, std::string_view owner);
// Deletes the records created before `beforeMs`; gives how many.
Result<int64_t> IdemSweep(const RepoSession& s, int64_t beforeMs);

}  // namespace wren::repo
