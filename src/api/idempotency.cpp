/*
 * Puts a database record in front of a write handler, and that record decides which request runs.
 * stage builds the record's id, fingerprint and owner, then tries to take it; the outcome leads to
 * runHeld, replay or refuse. While the handler runs, Renewal keeps the record's time fresh, so
 * that DecideKey in another process does not count the holder as dead. Afterwards runHeld either
 * finishes the record with the answer or releases it. Inside the process, requests of one stage
 * share just StageState.
 */
#include "api/idempotency.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "api/controller.hpp"
#include "api/service.hpp"
#include "db/db.hpp"
#include "db/repo/idempotency.hpp"
#include "fiber/fiber.hpp"
#include "fiber/wait.hpp"
#include "http/exchange.hpp"
#include "util/ascii.hpp"
#include "util/console.hpp"
#include "util/crypto.hpp"
#include "util/fields.hpp"

namespace wren::api {

// The order of the tests matters: a finished record is judged by its fingerprint whatever its age,
// while an unfinished one is first judged by its age. With aliveAtMs 10000 and a lease of 5000, a
// repeat at 14999 gets InFlight and one at 15000 gets TakeOver, even if its fingerprint differs.
KeyVerdict DecideKey(const std::optional<KeyHolder>& holder, std::string_view fingerprint, int64_t nowMs,
                     int64_t leaseMs) {
    if (!holder) return KeyVerdict::Run;
    if (holder->done) return holder->fingerprint == fingerprint ? KeyVerdict::Replay : KeyVerdict::Mismatch;
    // A request that never finished gave no answer: whatever it was, a repeat may run.
    if (nowMs - holder->aliveAtMs >= leaseMs) return KeyVerdict::TakeOver;
    // A different request is refused as a mismatch even while the first still runs, since waiting
    // would not make the key fit it.
    return holder->fingerprint == fingerprint ? KeyVerdict::InFlight : KeyVerdict::Mismatch;
}

bool KeepAnswer(int status, std::string_view body, bool databaseUnreachable) {
    // The limit is inclusive: a body of exactly 4194304 bytes is still kept.
    if (status >= 500 || body.size() > kIdempotencyMaxAnswerBytes) return false;
    // A success is kept whatever happened: its write is done.
    constexpr std::string_view kSuccessHead = R"({"errorNo":200,)";
    // Handler errors travel as HTTP 200 with their code in the envelope, so the status cannot
    // reveal them and the body's head has to. The head must match what EnvelopeHead writes for
    // 200; its comma keeps a code such as 2001 from passing as a success.
    return !databaseUnreachable || body.empty() || body.starts_with(kSuccessHead);
}

// The quoted and the bare form of one text give the same key. Length is measured after unescaping,
// and a value of two quotes alone is refused as empty.
std::optional<std::string> ParseIdempotencyKey(std::string_view v) {
    constexpr size_t kMaxKey = 255;
    std::string key;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            char ch = v[i];
            if (ch == '"') return std::nullopt;
            if (ch == '\\') {
                // An escape needs its second character before the closing quote. In the four
                // characters "a\" the backslash is at index 2 and 2 + 2 reaches the size, so the
                // value is refused rather than its closing quote taken as content.
                if (i + 2 >= v.size() || (v[i + 1] != '"' && v[i + 1] != '\\')) return std::nullopt;
                ch = v[++i];
            }
            key += ch;
        }
    } else {
        key.assign(v);
    }
    if (key.empty() || key.size() > kMaxKey) return std::nullopt;
    // The unsigned type makes bytes of 0x80 and above fail the upper bound; as a signed char they
    // would be negative. Space (0x20) passes.
    for (unsigned char ch : key) {
        if (ch < 0x20 || ch > 0x7e) return std::nullopt;
    }
    return key;
}

// The route pattern is used, not the target, so one key sent to two targets of the same route
// meets the same record, and the fingerprint then tells the two apart. The digest gives an id of
// 64 hex characters however long the parts are.
std::string IdempotencyScopeId(std::string_view method, std::string_view route, std::string_view caller,
                               std::string_view key) {
    return crypto::Hex(crypto::Sha256(fields::Join({method, route, caller, key})));
}

std::string RequestFingerprint(std::string_view method, std::string_view target, std::string_view contentType,
                               std::string_view body, std::string_view sinkFingerprint, bool streamed) {
    // A streamed body's type names its framing (a form's boundary); its sink's digest says
    // what it held.
    if (streamed) return crypto::Hex(crypto::Sha256(fields::Join({method, target, "stream", sinkFingerprint})));
    // The view passed to Join points into this digest, so it needs a name that lives through the
    // whole call.
    const crypto::Sha256Digest d = crypto::Sha256(body);
    return crypto::Hex(crypto::Sha256(fields::Join(
        {method, target, contentType, std::string_view(reinterpret_cast<const char*>(d.data()), d.size())})));
}

namespace {

constexpr std::string_view kKeyHeader = kIdempotencyKeyHeader;
constexpr std::string_view kMalformedKey = "Idempotency-Key 格式错误：应为 1 到 255 个可见 ASCII 字符";
constexpr std::string_view kTwoKeys = "Idempotency-Key 只能有一个";
constexpr std::string_view kUnavailable = "Idempotency-Key 暂时无法登记，请稍后重试";
constexpr std::string_view kReused = "Idempotency-Key 已用于另一个请求";
constexpr std::string_view kRunning = "相同 Idempotency-Key 的请求正在处理，请稍后重试";

// Wall time, because these values are stored and compared by other processes; a steady clock's
// epoch would mean nothing to them. The lease therefore relies on the hosts' clocks roughly
// agreeing.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string fingerprintOf(const http::Context& c) {
    const http::BodySink* sink = c.Sink();
    const auto target = c.X().req.target();
    return RequestFingerprint(c.Method(), std::string_view(target.data(), target.size()), c.Header("Content-Type"),
                              c.Body(), sink ? sink->Fingerprint() : std::string(), sink != nullptr);
}

// Counts lines, not distinct values: the same key sent twice is refused too.
size_t keyLines(const http::Context& c) {
    size_t n = 0;
    for (const auto& [name, value] : c.Headers()) n += ascii::EqualFold(name, kKeyHeader) ? 1 : 0;
    return n;
}

// Only 409 and 503 can pass with time, so only they invite a retry; the same request would meet
// 400 or 422 again. The status doubles as the envelope's errorNo.
void refuse(http::Context& c, int status, std::string_view desc) {
    if (status == 409 || status == 503) c.SetHeader("Retry-After", "1");
    WriteResult(c, status, NewFailResultWithCode(std::string(desc), status));
    c.Abort();
}

// One per IdempotencyStage call, shared by its requests, which may run on several threads: hence
// the atomic.
struct StageState {
    const Service* svc;
    bool token;
    std::atomic<int64_t> lastSweepMs{0};
};

// At most once a minute per process, and only by a request that just took a key.
void sweepOld(StageState& st, const repo::RepoSession& s, int64_t now) {
    int64_t last = st.lastSweepMs.load(std::memory_order_relaxed);
    if (now - last < kIdempotencySweepEveryMs) return;
    // Of several requests that read the same time, one wins the exchange and sweeps. The time is
    // set before the sweep, so a failed sweep also waits for the next interval.
    if (!st.lastSweepMs.compare_exchange_strong(last, now)) return;
    if (auto swept = repo::IdemSweep(s, now - kIdempotencyKeepMs); !swept)
        console::Println("idempotency keys: sweep failed:", swept.error().Text());
}

// Renews the record a request holds while the request runs, beside it: in a fiber of
// the same thread on an I/O thread, else in a thread of its own (routes on the pool).
class Renewal {
public:
    // The state is shared because the destructor does not wait for a fiber, which may still be in
    // a renewal when this object is gone. The database handle is held by address and must outlive
    // both.
    Renewal(const db::MongoDB& mongo, std::string id, std::string owner) : st_(std::make_shared<State>()) {
        st_->mongo = &mongo;
        st_->id = std::move(id);
        st_->owner = std::move(owner);
        if (fiber::Fiber* f = fiber::Fiber::Current()) {
            f->Home().Spawn([st = st_] { inFiber(*st); });
        } else {
            thread_ = std::thread([st = st_] { inThread(*st); });
        }
    }
    ~Renewal() {
        {
            // Setting the flag under the lock keeps the thread from missing it between its test of
            // stop and its sleep.
            const std::lock_guard lk(st_->mu);
            st_->stop = true;
        }
        st_->cv.notify_all();
        if (st_->waiter) st_->waiter->Wake();
        // Off the I/O threads only: a renewal under way ends within the call deadline.
        if (thread_.joinable()) thread_.join();
    }
    Renewal(const Renewal&) = delete;
    Renewal& operator=(const Renewal&) = delete;

private:
    struct State {
        const db::MongoDB* mongo = nullptr;
        std::string id;
        std::string owner;
        std::mutex mu;  // for the thread's wait only; a fiber's state is its thread's
        std::condition_variable cv;
        bool stop = false;
        fiber::Wait* waiter = nullptr;  // the renewing fiber, while it waits
    };

    // A failure is only printed; the next round tries again.
    static void renew(State& st) {
        if (auto done = repo::IdemRenew(repo::NewRepoSession(*st.mongo), st.id, st.owner, nowMs()); !done)
            console::Println("idempotency keys: renewal failed:", done.error().Text());
    }

    // Each round waits on a fresh object on this fiber's stack. waiter is cleared right after the
    // wait, so the destructor never wakes one that is gone; if stop was set during a renewal, the
    // next test of it ends the loop.
    static void inFiber(State& st) {
        while (true) {
            fiber::Wait w(*fiber::Fiber::Current());
            st.waiter = &w;
            const auto end = w.Until([&st] { return st.stop; }, fiber::Wait::Clock::now() + kRenewEvery);
            st.waiter = nullptr;
            if (st.stop || end == fiber::Wait::End::Stopped) return;
            renew(st);
        }
    }

    static void inThread(State& st) {
        std::unique_lock lk(st.mu);
        while (!st.cv.wait_for(lk, kRenewEvery, [&st] { return st.stop; })) {
            // The lock is dropped for the database call so that the destructor can set stop
            // meanwhile. wait_for tests stop before it sleeps, so a stop set during the renewal
            // ends the loop at once.
            lk.unlock();
            renew(st);
            lk.lock();
        }
    }

    // A renewal each 1000 ms against a lease of 5000 ms lets a holder miss a few in a row without
    // losing its record.
    static constexpr std::chrono::milliseconds kRenewEvery{kIdempotencyRenewEveryMs};
    std::shared_ptr<State> st_;
    std::thread thread_;
};

// Expects rec to have just been taken by this request. Each way out either finishes the record or
// tries to release it.
void runHeld(StageState& st, http::Context& c, const repo::RepoSession& s, repo::IdempotencyRecord& rec) {
    sweepOld(st, s, rec.CreatedAtMs);
    const uint64_t unreachableBefore = db::UnreachableCalls();
    try {
        // Its scope ends with the try block, also when the handler throws, so the destructor has
        // asked the renewing to stop before the record is finished or released.
        const Renewal renewal(*st.svc->Mongo, rec.Id, rec.Owner);
        c.Next();
    } catch (...) {
        // No answer was made: let a retry run.
        (void)repo::IdemRelease(s, rec.Id, rec.Owner);
        throw;
    }
    const bool unreachable = db::UnreachableCalls() != unreachableBefore;
    const int status = c.ResponseStatus();
    // A file answer is not in the body, so there would be nothing to replay.
    if (c.X().file || !KeepAnswer(status, c.X().body, unreachable)) {
        // Should the release fail too (the database still away), the record is no longer
        // renewed, and a repeat takes it over once its lease is over.
        (void)repo::IdemRelease(s, rec.Id, rec.Owner);
        return;
    }
    rec.Done = true;
    rec.Status = status;
    // When nothing was written, type and answer stay empty, which replay reads as a status alone.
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

// Without the header the request simply passes on to the next handler. The token stage must have
// run before this one, or the caller stays empty and different callers share a scope.
void stage(StageState& st, http::Context& c) {
    if (!c.HasHeader(kKeyHeader)) return;
    // Which of two keys would count is anyone's guess: neither.
    if (keyLines(c) > 1) return refuse(c, 400, std::string(kTwoKeys));
    const std::optional<std::string> key = ParseIdempotencyKey(c.Header(kKeyHeader));
    if (!key) return refuse(c, 400, std::string(kMalformedKey));
    std::string caller;
    if (st.token) {
        if (const auto* u = c.GetAs<JWTUser>(st.svc->JWT->Settings().identityKey)) caller = u->ID;
    }
    repo::IdempotencyRecord rec;
    rec.Id = IdempotencyScopeId(c.Method(), c.RoutePattern(), caller, *key);
    rec.Fingerprint = fingerprintOf(c);
    // Tells this run from another of the same request, whose id and fingerprint are equal;
    // renewing, finishing and releasing all name it. 12 random bytes encode to 16 characters.
    rec.Owner = crypto::Base64UrlEncode(crypto::RandomBytes(12));
    rec.CreatedAtMs = nowMs();
    const repo::RepoSession s = repo::NewRepoSession(*st.svc->Mongo);

    // Two tries: a record seen as taken may expire before it is read.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto taken = repo::IdemTake(s, rec);
        if (!taken) return refuse(c, 503, std::string(kUnavailable));
        if (*taken) return runHeld(st, c, s, rec);
        auto held = repo::IdemRead(s, rec.Id);
        if (!held) return refuse(c, 503, std::string(kUnavailable));
        if (!*held) continue;
        const repo::IdempotencyRecord& h = **held;
        // Until the first renewal the time of creation counts as the last sign of life. The
        // fingerprint is a view into held, which outlives the decision.
        const KeyHolder holder{h.Done, h.Fingerprint, h.RenewedAtMs.value_or(h.CreatedAtMs)};
        switch (DecideKey(holder, rec.Fingerprint, rec.CreatedAtMs)) {
            case KeyVerdict::Replay: return replay(c, h);
            case KeyVerdict::Mismatch: return refuse(c, 422, std::string(kReused));
            case KeyVerdict::InFlight: return refuse(c, 409, std::string(kRunning));
            case KeyVerdict::TakeOver: {
                auto over = repo::IdemTakeOver(s, rec, h);
                if (!over) return refuse(c, 503, std::string(kUnavailable));
                // Another repeat took it first: that one runs.
                if (!*over) return refuse(c, 409, std::string(kRunning));
                return runHeld(st, c, s, rec);
            }
            // Not reached with a holder given: DecideKey says Run only when there is none.
            case KeyVerdict::Run: break;
        }
    }
    // Both tries found the key taken and then its record gone; a 409 lets the client try again.
    refuse(c, 409, std::string(kRunning));
}

}  // namespace

// The service is held by address and must outlive the handler. The state is behind a shared
// pointer so that copies of the handler use one sweep time.
http::HandlerFunc IdempotencyStage(const Service& svc, bool token) {
    if (!svc.Mongo) return nullptr;
    auto st = std::make_shared<StageState>();
    st->svc = &svc;
    st->token = token;
    return [st](http::Context& c) { stage(*st, c); };
}

}  // namespace wren::api
