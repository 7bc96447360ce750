#pragma once
// Retried writes: a write sent with an "Idempotency-Key" header runs once; its first
// answer is kept in the database (shared by every copy) and given again to a repeat of
// the same request with the same key. The rules are pure functions; the stage of the
// pipeline applies them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace wren::api {

struct Service;

inline constexpr std::string_view kIdempotencyKeyHeader = "Idempotency-Key";

// A running record's holder says every kIdempotencyRenewEveryMs that it still runs; a
// record not renewed within kIdempotencyLeaseMs (its holder died, or lost the database) is
// taken over by a repeat. Answers are kept for kIdempotencyKeepMs.
inline constexpr int64_t kIdempotencyRenewEveryMs = 1'000;
inline constexpr int64_t kIdempotencyLeaseMs = 5'000;
inline constexpr int64_t kIdempotencyKeepMs = 24 * 3600'000;
// A larger answer is not kept (the key is released): a document holds at most 16 MiB.
inline constexpr size_t kIdempotencyMaxAnswerBytes = 4 << 20;
// Old records are swept at most this often per process (for databases without expiry).
inline constexpr int64_t kIdempotencySweepEveryMs = 60'000;

// What the stored record of a key says, as far as the decision needs.
struct KeyHolder {
    bool done = false;
    std::string_view fingerprint;
    int64_t aliveAtMs = 0;  // when the holder last said it runs
};

enum class KeyVerdict {
    Run,       // nobody holds the key: take it and run
    TakeOver,  // held by a request whose lease ran out: take it and run
    Replay,    // done for this very request: give its answer again
    Mismatch,  // used for another request: refuse (422)
    InFlight,  // the same request is running elsewhere: refuse (409)
};

// The verdict for a request with `fingerprint` on a key whose record is `holder` (none:
// no record), at `nowMs`.
KeyVerdict DecideKey(const std::optional<KeyHolder>& holder, std::string_view fingerprint, int64_t nowMs,
                     int64_t leaseMs = kIdempotencyLeaseMs);

// Whether an answer is kept for repeats: any answer of the request itself, refusals of
// its input included, but no server fault (HTTP 5xx), no answer too large for a record,
// and no failure made while the database could not be reached: a retry once it is back
// must run, not get that failure for a day.
bool KeepAnswer(int status, std::string_view body, bool databaseUnreachable);

// The key of an "Idempotency-Key" value: a structured-field string ("..." with \" and \\)
// or, as many clients send it, the bare text; 1 to 255 visible ASCII characters. None
// when the value is not such a key.
std::optional<std::string> ParseIdempotencyKey(std::string_view value);

// What a repeat must match: the method, the whole target (path and query as sent), and
// the body by its content: the body's type and a digest of its bytes, or the digest a
// streamed body's sink kept of it (a form's parts, not its framing).
std::string RequestFingerprint(std::string_view method, std::string_view target, std::string_view contentType,
                               std::string_view body, std::string_view sinkFingerprint, bool streamed);

// The record's _id: the key within its scope (method, route pattern, caller).
std::string IdempotencyScopeId(std::string_view method, std::string_view route, std::string_view caller,
                               std::string_view key);

// The stage of the write routes; null when the service has no database.
http::HandlerFunc IdempotencyStage(const Service& svc, bool token);

}  // namespace wren::api
