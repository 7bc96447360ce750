#include "api/idempotency.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include "api/controller.hpp"
#include "api/service.hpp"
#include "db/repo/idempotency.hpp"
#include "http/exchange.hpp"
#include "util/console.hpp"
#include "util/crypto.hpp"

namespace wren::api {

KeyVerdict DecideKey(const std::optional<KeyHolder>& holder, std::string_view fingerprint, int64_t nowMs,
                     int64_t leaseMs) {
    if (!holder) return KeyVerdict::Run;
    if (holder->done) return holder->fingerprint == fingerprint ? KeyVerdict::Replay : KeyVerdict::Mismatch;
    // A request that never finished gave no answer: whatever it was, a repeat may run.
    if (nowMs - holder->createdAtMs >= leaseMs) return KeyVerdict::TakeOver;
    return holder->fingerprint == fingerprint ? KeyVerdict::InFlight : KeyVerdict::Mismatch;
}

std::optional<std::string> ParseIdempotencyKey(std::string_view v) {
    constexpr size_t kMaxKey = 255;
    std::string key;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            char ch = v[i];
            if (ch == '"') return std::nullopt;
            if (ch == '\\') {
                if (i + 2 >= v.size() || (v[i + 1] != '"' && v[i + 1] != '\\')) return std::nullopt;
                ch = v[++i];
            }
            key += ch;
        }
    } else {
        key.assign(v);
    }
    if (key.empty() || key.size() > kMaxKey) return std::nullopt;
    for (unsigned char ch : key) {
        if (ch < 0x20 || ch > 0x7e) return std::nullopt;
    }
    return key;
}

std::string IdempotencyScopeId(std::string_view method, std::string_view route, std::string_view caller,
                               std::string_view key) {
    // Lengths first, so no choice of parts can spell another scope.
    std::string scope;
    for (std::string_view part : {method, route, caller, key}) {
        scope += std::to_string(part.size());
        scope += ':';
        scope += part;
    }
    return crypto::Hex(crypto::Sha256(scope));
}

namespace {

constexpr std::string_view kKeyHeader = "Idempotency-Key";

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The request as the key must see it again: method, target and body. A streamed body
// (an upload) is not kept, so its type and length stand for it.
std::string fingerprintOf(const http::Context& c) {
    std::string in;
    for (std::string_view part : {c.Method(), c.RawPath(), c.Header("Content-Type")}) {
        in += std::to_string(part.size());
        in += ':';
        in += part;
    }
    if (c.Sink()) {
        in += "stream:";
        in += c.Header("Content-Length");
    } else {
        in += c.Body();
    }
    return crypto::Hex(crypto::Sha256(in));
}

// The refusals' texts, each written where more than one path refuses so.
constexpr std::string_view kBadKey = "Idempotency-Key 格式错误：应为 1 到 255 个可见 ASCII 字符";
constexpr std::string_view kNotRecorded = "Idempotency-Key 暂时无法登记，请稍后重试";     // 503
constexpr std::string_view kUsedElsewhere = "Idempotency-Key 已用于另一个请求";           // 422
constexpr std::string_view kRunning = "相同 Idempotency-Key 的请求正在处理，请稍后重试";  // 409

void refuse(http::Context& c, int status, std::string_view desc) {
    if (status == 409 || status == 503) c.SetHeader("Retry-After", "1");
    WriteResult(c, status, NewFailResultWithCode(std::string(desc), status));
    c.Abort();
}

struct StageState {
    const Service* svc;
    bool token;
    std::atomic<int64_t> lastSweepMs{0};
};

// At most once a minute per process, and only by a request that just took a key.
void sweepOld(StageState& st, const repo::RepoSession& s, int64_t now) {
    int64_t last = st.lastSweepMs.load(std::memory_order_relaxed);
    if (now - last < kIdempotencySweepEveryMs) return;
    if (!st.lastSweepMs.compare_exchange_strong(last, now)) return;
    if (auto swept = repo::IdemSweep(s, now - kIdempotencyKeepMs); !swept)
        console::Println("idempotency keys: sweep failed:", swept.error().Text());
}

void runHeld(StageState& st, http::Context& c, const repo::RepoSession& s, repo::IdempotencyRecord& rec) {
    sweepOld(st, s, rec.CreatedAtMs);
    try {
        c.Next();
    } catch (...) {
        // No answer was made: let a retry run.
        (void)repo::IdemRelease(s, rec.Id, rec.Owner);
        throw;
    }
    // A server fault (HTTP 5xx, such as the recovery's 500) is not kept, so a retry can run
    // once it is over; nor is an answer too large for a record. Every other
    // answer, refusals included, is.
    const int status = c.ResponseStatus();
    if (status >= 500 || c.X().file || c.X().body.size() > kIdempotencyMaxAnswerBytes) {
        (void)repo::IdemRelease(s, rec.Id, rec.Owner);
        return;
    }
    rec.Done = true;
    rec.Status = status;
    if (c.Written()) {
        rec.ContentType = std::string(c.X().headers.Get("Content-Type"));
        rec.Answer = c.X().body;
    }
    if (auto kept = repo::IdemFinish(s, rec); !kept)
        console::Println("idempotency keys: answer not kept:", kept.error().Text());
}

void replay(http::Context& c, const repo::IdempotencyRecord& rec) {
    if (rec.ContentType.empty() && rec.Answer.empty()) {
        c.Status(rec.Status);
    } else {
        c.Write(rec.Status, rec.ContentType, rec.Answer);
    }
    c.Abort();
}

void stage(StageState& st, http::Context& c) {
    if (!c.HasHeader(kKeyHeader)) return;
    const std::optional<std::string> key = ParseIdempotencyKey(c.Header(kKeyHeader));
    if (!key) return refuse(c, 400, kBadKey);
    std::string caller;
    if (st.token) {
        if (const auto* u = c.GetAs<JWTUser>(st.svc->JWT->Settings().identityKey)) caller = u->ID;
    }
    repo::IdempotencyRecord rec;
    rec.Id = IdempotencyScopeId(c.Method(), c.RoutePattern(), caller, *key);
    rec.Fingerprint = fingerprintOf(c);
    rec.Owner = crypto::Base64UrlEncode(crypto::RandomBytes(12));
    rec.CreatedAtMs = nowMs();
    const repo::RepoSession s = repo::NewRepoSession(*st.svc->Mongo);

    // Two tries: a record seen as taken may expire before it is read.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto taken = repo::IdemTake(s, rec);
        if (!taken) return refuse(c, 503, kNotRecorded);
        if (*taken) return runHeld(st, c, s, rec);
        auto held = repo::IdemRead(s, rec.Id);
        if (!held) return refuse(c, 503, kNotRecorded);
        if (!*held) continue;
        const repo::IdempotencyRecord& h = **held;
        switch (DecideKey(KeyHolder{h.Done, h.Fingerprint, h.CreatedAtMs}, rec.Fingerprint, rec.CreatedAtMs)) {
            case KeyVerdict::Replay: return replay(c, h);
            case KeyVerdict::Mismatch: return refuse(c, 422, kUsedElsewhere);
            case KeyVerdict::InFlight: return refuse(c, 409, kRunning);
            case KeyVerdict::TakeOver: {
                auto over = repo::IdemTakeOver(s, rec, rec.CreatedAtMs - kIdempotencyLeaseMs);
                if (!over) return refuse(c, 503, kNotRecorded);
                // Another repeat took it first: that one runs.
                if (!*over) return refuse(c, 409, kRunning);
                return runHeld(st, c, s, rec);
            }
            case KeyVerdict::Run: break;
        }
    }
    refuse(c, 409, kRunning);
}

}  // namespace

http::HandlerFunc IdempotencyStage(const Service& svc, bool token) {
    if (!svc.Mongo) return nullptr;
    auto st = std::make_shared<StageState>();
    st->svc = &svc;
    st->token = token;
    return [st](http::Context& c) { stage(*st, c); };
}

}  // namespace wren::api
