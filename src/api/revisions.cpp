/*
 * Keeps a history of content writes and refused tokens, trims it in the background, and serves the
 * routes that list it and put a record back. Recording brackets a write: Begin reads the state
 * before, Finish builds the revision and store inserts it. RecordRefusals uses the same store
 * after a token check aborts a request, limited by the token bucket in RevisionLog. RevisionLog
 * also owns the sweeper thread and the counters that the metrics read. A restore goes through the
 * resource write functions, with WriteOp set first so the operation is named "restore".
 */
#include "api/revisions.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "api/idempotency.hpp"
#include "api/jwt.hpp"
#include "api/paging.hpp"
#include "api/resource.hpp"
#include "api/router.hpp"
#include "api/service.hpp"
#include "api/site_search.hpp"
#include "db/model/time.hpp"
#include "db/repo/revisions.hpp"
#include "log/log.hpp"

#include <nlohmann/json.hpp>

namespace wren::api {
namespace {

// With kSweepRounds this caps one pass by age at 1000 * 10 = 10,000 deletions; what is left waits
// for the next sweep.
constexpr int64_t kSweepBatch = 1000;   // revisions deleted by age per command
constexpr int64_t kSweepRounds = 10;    // commands per sweep at most
constexpr int64_t kSweepRecords = 100;  // records trimmed to the count per sweep at most
constexpr int64_t kMaxPageSize = 100;
// With kMaxPageSize this keeps page * size at or below 1,000,000,000, far inside int64_t.
constexpr int64_t kMaxPage = 10'000'000;
// 24 * 60 * 60 * 1000, the milliseconds in a day.
constexpr int64_t kDayMillis = 86'400'000;

constexpr std::string_view kNoRecord = "该修订没有可恢复的记录";
constexpr std::array<std::string_view, 4> kResources = {"article", "banner", "category", "report"};

// Exact, case-sensitive match. revisionRestore relies on it before using a stored resource name as
// a collection name.
bool knownResource(std::string_view r) {
    return std::find(kResources.begin(), kResources.end(), r) != kResources.end();
}

int64_t nowMillis() { return model::Time::Now().UnixMillis(); }

std::string_view opName(revisions::Op op) {
    switch (op) {
        case revisions::Op::Create: return "create";
        case revisions::Op::Update: return "update";
        case revisions::Op::Delete: return "delete";
    }
    // Reached only by a value outside the three enumerators; the switch has no default, so
    // compilers can warn when a new one is not handled.
    return "update";
}

// A session without a request gives an empty route, which matches no route rule, so the name then
// comes from WriteOp or op.
std::string_view operationOf(const ApiSession& s, revisions::Op op) {
    return revisions::OperationName(s.WriteOp, s.Request ? s.Request->RoutePattern() : std::string_view(), op);
}

// Who, where from, by which route and key: the parts every revision of a request shares.
void stampOrigin(repo::Revision& r, const http::Context* c, const std::optional<JWTUser>& user) {
    if (user) r.By = user->ID;
    r.AtMs = nowMillis();
    // Without a request context only the user and the time are stamped; route, client and key keep
    // their defaults.
    if (!c) return;
    r.Route = std::string(c->RoutePattern());
    r.Client = std::string(c->ClientAddress());
    // A key that is present but does not parse is stored as empty text, not as a failure.
    if (c->HasHeader("Idempotency-Key"))
        r.IdempotencyKey = ParseIdempotencyKey(c->Header("Idempotency-Key")).value_or("");
}

// Needs svc.Revisions to be set. Both callers ensure it: Finish runs on only after BeginUnread
// found it, and RecordRefusals tests it itself.
void store(const Service& svc, const repo::Revision& r) {
    RevisionLog& rl = *svc.Revisions;
    // The write itself is done and answered as it went: a revision that cannot be stored
    // is logged and counted, never turned into the write's failure.
    if (Status st = repo::RevInsert(repo::NewRepoSession(*svc.Mongo), r); !st) {
        rl.Failures.fetch_add(1, std::memory_order_relaxed);
        log::Errorf("revision of {} {} not stored: {}", r.Resource, r.RecordId, st.error().Text());
        return;
    }
    rl.Recorded.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// --- the log of this copy ---

RevisionLog::RevisionLog(conf::RevisionsConf conf, std::shared_ptr<const db::MongoDB> mongo)
    : conf_(std::move(conf)), mongo_(std::move(mongo)) {
    // The bucket starts full, so a new process can record a whole minute's allowance at once; a
    // negative setting counts as zero.
    tokens_ = static_cast<double>(std::max<int64_t>(conf_.RefusalsPerMinute, 0));
    refilled_ = std::chrono::steady_clock::now();
    // Started last, once the bucket is filled, because run uses this object from another thread.
    // With all three retention bounds at zero or below there is no thread, and the destructor's
    // joinable test covers that.
    if (conf_.KeepDays > 0 || conf_.KeepPerRecord > 0 || conf_.KeepRefusedDays > 0)
        sweeper_ = std::thread([this] { run(); });
}

RevisionLog::~RevisionLog() {
    {
        // stop_ changes under the mutex so that the sweeper cannot test it, miss the notification
        // and then sleep a full interval. The lock is released before join, since run must take it
        // again to leave its loop; a sweep in progress is waited for.
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
}

bool RevisionLog::TakeRefusal() {
    const double perMinute = static_cast<double>(conf_.RefusalsPerMinute);
    // A limit of zero or less turns recording off; such refusals are not counted as dropped.
    if (perMinute <= 0) return false;
    {
        std::lock_guard lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        const double minutes = std::chrono::duration<double>(now - refilled_).count() / 60.0;
        // Refills in proportion to the time passed, capped at one minute's worth. With a limit of
        // 30, ten seconds is 1/6 minute and adds 5 tokens: 2 become 7, while 28 stop at 30.
        // Fractions are kept, so frequent calls do not lose their share.
        tokens_ = std::min(perMinute, tokens_ + minutes * perMinute);
        refilled_ = now;
        if (tokens_ >= 1) {
            tokens_ -= 1;
            return true;
        }
    }
    RefusalsDropped.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// Runs without mu_. A failed pass is logged and the next one still runs, because byAge returns
// only from itself.
void RevisionLog::SweepOnce() {
    const repo::RepoSession s = repo::NewRepoSession(*mongo_);
    const auto byAge = [&](int64_t days, std::optional<std::string_view> op) {
        // The cutoff is fixed once per pass, so later rounds do not chase a moving bound. For 30
        // days it is now minus 2,592,000,000 ms.
        const int64_t before = nowMillis() - days * kDayMillis;
        for (int64_t round = 0; round < kSweepRounds; ++round) {
            auto n = repo::RevSweepOlder(s, before, kSweepBatch, op);
            if (!n) {
                log::Errorf("revisions: sweep by age failed: {}", n.error().Text());
                return;
            }
            Swept.fetch_add(static_cast<uint64_t>(*n), std::memory_order_relaxed);
            // A batch that is not full means nothing older was left to find, so the remaining
            // rounds are skipped.
            if (*n < kSweepBatch) return;
        }
    };
    // Refusals first, on their own shorter bound: a flood of bad tokens leaves at most
    // refusalsPerMinute a minute for that many days.
    if (conf_.KeepRefusedDays > 0) byAge(conf_.KeepRefusedDays, "refused");
    if (conf_.KeepDays > 0) byAge(conf_.KeepDays, std::nullopt);
    if (conf_.KeepPerRecord > 0) {
        auto n = repo::RevSweepBeyond(s, conf_.KeepPerRecord, kSweepRecords);
        if (!n) log::Errorf("revisions: sweep by count failed: {}", n.error().Text());
        else Swept.fetch_add(static_cast<uint64_t>(*n), std::memory_order_relaxed);
    }
}

void RevisionLog::run() {
    // At least one second, so a zero or negative setting cannot make the loop spin.
    const auto every = std::chrono::seconds(std::max<int64_t>(conf_.SweepSecond, 1));
    std::unique_lock lock(mu_);
    while (!stop_) {
        // The lock is dropped for the sweep because TakeRefusal uses the same mutex and would
        // otherwise wait on database work. The first sweep runs at once, before any wait.
        lock.unlock();
        SweepOnce();  // on this thread's pool client: no I/O thread waits on it
        lock.lock();
        // The predicate ignores spurious wakeups and ends the wait early when the destructor sets
        // stop_.
        wake_.wait_for(lock, every, [this] { return stop_; });
    }
}

std::shared_ptr<RevisionLog> StartRevisions(const conf::RevisionsConf& conf, std::shared_ptr<db::MongoDB> mongo,
                                            http::Metrics& metrics) {
    if (!conf.Enabled || !mongo) return nullptr;
    auto rl = std::make_shared<RevisionLog>(conf, std::move(mongo));
    auto counter = [&](const char* name, const char* help, const std::atomic<uint64_t>& n) {
        // n refers to a counter inside the log, so the callback also holds rl, which keeps that
        // counter alive as long as the callback exists.
        metrics.AddCounter(name, help, [rl, &n] { return static_cast<double>(n.load(std::memory_order_relaxed)); });
    };
    counter("wren_revisions_recorded_total", "Revisions (and recorded refusals) this copy stored.", rl->Recorded);
    counter("wren_revisions_failures_total", "Revisions this copy could not store (the write itself stood; logged).",
            rl->Failures);
    counter("wren_audit_refusals_dropped_total",
            "Refused tokens on write routes not recorded, past revisions.refusalsPerMinute.", rl->RefusalsDropped);
    counter("wren_revisions_swept_total", "Revisions this copy's retention sweep deleted.", rl->Swept);
    return rl;
}

// --- recording a write ---

namespace revisions {

// The result may point into writeOp, so it must be used or copied while that text lives; the other
// results are literals.
std::string_view OperationName(std::string_view writeOp, std::string_view route, Op op) {
    if (!writeOp.empty()) return writeOp;
    if (route == "/sync" || route == "/syncStatic") return "sync";
    // By segment, so "/article/unpublish/:id" is never taken for a publish.
    for (std::string_view flip : {"unpublish", "publish"}) {
        // In "/article/unpublish/:id" the word starts at 9 after a slash and ends at 18 on a
        // slash, so it matches. In "/article/publish" it ends at 16, the length of the route,
        // which also counts as a segment end.
        const size_t at = route.find(flip);
        if (at != std::string_view::npos && at > 0 && route[at - 1] == '/' &&
            (at + flip.size() == route.size() || route[at + flip.size()] == '/'))
            return flip;
    }
    return opName(op);
}

// The recording keeps a pointer to s, so the session must outlive it. Without a service or
// revision log the pointer stays null and Finish does nothing.
Recording Recording::BeginUnread(const ApiSession& s, std::string_view collection, Op op) {
    Recording r;
    if (!s.Svc || !s.Svc->Revisions) return r;
    r.s_ = &s;
    r.collection_ = std::string(collection);
    r.op_ = op;
    return r;
}

Recording Recording::Begin(const ApiSession& s, std::string_view collection, std::string_view id, Op op) {
    Recording r = BeginUnread(s, collection, op);
    // A create has no earlier state to read, and with recording off the extra database read is
    // spared.
    if (r.On() && op != Op::Create) {
        auto before = repo::RevReadRecord(s.CreateRepoCtx(), collection, id);
        // Unread, the revision keeps no before; the write goes on as it would without revisions.
        if (!before)
            log::Errorf("revision of {} {}: the state before was not read: {}", collection, id, before.error().Text());
        else if (*before) r.before_ = std::move(**before);
    }
    return r;
}

// Call once, after the write: before_ is moved out here. A failed write is stored too, with
// outcome "failed", while one that changed nothing leaves no revision.
void Recording::Finish(Written w, std::string_view recordId, const repo::Encoder* change) {
    if (!s_ || w == Written::Nothing) return;
    repo::Revision rev;
    rev.Resource = collection_;
    rev.RecordId = std::string(recordId);
    rev.Op = std::string(operationOf(*s_, op_));
    rev.Before = std::move(before_);
    if (change && op_ != Op::Delete) rev.Change = repo::EncodeDocument(*change);
    rev.Outcome = w == Written::Failed ? "failed" : "ok";
    stampOrigin(rev, s_->Request, s_->User);
    store(*s_->Svc, rev);
}

}  // namespace revisions

// --- refusals ---

http::HandlerFunc RecordRefusals(const Service& svc, http::HandlerFunc check) {
    // Only the address of svc is kept, so the service must outlive the returned handler.
    return [svc = &svc, check = std::move(check)](http::Context& c) {
        check(c);
        // TakeRefusal comes last because it spends a token: requests that passed the check, or
        // that arrive with revisions off, must not use up the allowance.
        if (!c.IsAborted() || !svc->Revisions || !svc->Revisions->TakeRefusal()) return;
        repo::Revision rev;
        // The route's resource: its first path segment ("/article/update" -> "article").
        const std::string_view route = c.RoutePattern();
        // The search starts at 1 to step over the leading slash. "/article/update" gives end 8 and
        // a length of 7; "/sync" has no second slash, so the rest of the route is taken.
        const size_t end = route.find('/', 1);
        rev.Resource = std::string(route.substr(1, end == std::string_view::npos ? end : end - 1));
        rev.Op = "refused";
        rev.Outcome = "refused";
        std::optional<JWTUser> user;
        // A verified token refused for its state still names its caller.
        if (const auto* claims = c.GetAs<std::shared_ptr<const nlohmann::json>>(kClaimsKey); claims && *claims) {
            // Only an id that is a string is used; otherwise the refusal is stored without a
            // caller.
            const auto id = (*claims)->find("id");
            if (id != (*claims)->end() && id->is_string()) user = JWTUser{id->get<std::string>()};
        }
        stampOrigin(rev, &c, user);
        store(*svc, rev);
    };
}

// --- routes ---

namespace {

struct Paging {
    int64_t page = 1;
    int64_t size = 10;
};

// Out-of-range numbers are pulled to the nearest bound, not refused: a size of 500 becomes 100 and
// a page of 0 becomes 1.
Paging pagingOf(const http::Context& c) {
    Paging p;
    p.page = std::clamp<int64_t>(ParsePageParam(c.Query("page"), 1), 1, kMaxPage);
    p.size = std::clamp<int64_t>(ParsePageParam(c.Query("size"), 10), 1, kMaxPageSize);
    return p;
}

// An empty parameter counts as absent, so "?by=" sets no filter instead of asking for an empty
// name.
std::optional<std::string> param(const http::Context& c, std::string_view name) {
    auto v = c.Query(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

Reply pageOf(ApiSession& s, const repo::RevisionFilter& f, const Paging& p) {
    auto page = repo::RevList(s.CreateRepoCtx(), f, p.page, p.size);
    if (!page) {
        log::Error(page.error());
        return page.error();
    }
    json::Writer w;
    repo::WriteJson(w, *page);
    return Ok(RawJson{w.Take()});
}

// GET /revision/list?resource=&id=&page=&size=: a record's revisions, newest first.
Reply revisionList(http::Context& c, ApiSession& s) {
    repo::RevisionFilter f;
    f.Resource = param(c, "resource");
    f.RecordId = param(c, "id");
    return pageOf(s, f, pagingOf(c));
}

// Has three outcomes that callers must tell apart: an error, an empty optional when no revision
// has that identifier, or the revision. A bad identifier fails before the database is asked.
Result<std::optional<repo::Revision>> revisionAt(http::Context& c, ApiSession& s) {
    auto id = resource::PathId(c);
    if (!id) return Fail(std::move(id.error()));
    return repo::RevRead(s.CreateRepoCtx(), *id);
}

Reply revisionDetail(http::Context& c, ApiSession& s) {
    auto rev = revisionAt(c, s);
    if (!rev) return rev.error();
    if (!*rev) return Fail(std::string(resource::kNotFound));
    json::Writer w;
    repo::WriteJson(w, **rev);
    return Ok(RawJson{w.Take()});
}

// A new write through the primitives, putting the record back as it was before that
// revision's change: its fields set again, or the record inserted again under its own
// identifier, or (the revision created it) deleted. Answers the record's identifier.
Reply revisionRestore(http::Context& c, ApiSession& s) {
    auto found = revisionAt(c, s);
    if (!found) return found.error();
    if (!*found) return Fail(std::string(resource::kNotFound));
    const repo::Revision& rev = **found;
    // Recorded refusals carry no record identifier, so they stop here.
    if (rev.RecordId.empty() || !knownResource(rev.Resource)) return Fail(std::string(kNoRecord));
    // Must be set before the write, since OperationName prefers WriteOp to the route and the
    // primitive.
    s.WriteOp = "restore";
    // Whether the record exists now, together with whether the revision has a before state, picks
    // the branch below. With neither, nothing is written and the identifier is still answered.
    auto current = repo::RevReadRecord(s.CreateRepoCtx(), rev.Resource, rev.RecordId);
    if (!current) return current.error();
    Status done;
    if (rev.Before && *current) {
        auto set = resource::SetRecordFields(s, rev.Resource, rev.RecordId, repo::CopyFields(*rev.Before, false));
        if (!set) done = Fail(std::move(set.error()));
    } else if (rev.Before) {
        auto added = resource::AddRecord(s, rev.Resource, repo::CopyFields(*rev.Before, true));
        if (!added) done = Fail(std::move(added.error()));
    } else if (*current) {
        auto deleted = resource::DeleteRecord(s, rev.Resource, rev.RecordId);
        if (!deleted) done = Fail(std::move(deleted.error()));
    }
    if (!done) {
        log::Error(done.error());
        return done.error();
    }
    // The search index hears of a restored article as of any article written here.
    if (rev.Resource == "article") SearchTouched(*s.Svc, rev.RecordId);
    return Ok(rev.RecordId);
}

// An absent time is a success holding an empty optional; text that does not parse is a failure
// naming the parameter, so a mistyped bound never silently widens the list.
Result<std::optional<int64_t>> timeParam(const http::Context& c, std::string_view name) {
    auto v = param(c, name);
    if (!v) return std::optional<int64_t>();
    auto t = model::ParseRfc3339(*v);
    if (!t) return Fail(std::string(name) + " 不是 RFC 3339 时间");
    return std::optional<int64_t>(t->UnixMillis());
}

// GET /audit/list: who did what, newest first, without the records' bodies.
Reply auditList(http::Context& c, ApiSession& s) {
    repo::RevisionFilter f;
    f.By = param(c, "by");
    f.Resource = param(c, "resource");
    f.RecordId = param(c, "recordId");
    f.Route = param(c, "route");
    f.Outcome = param(c, "outcome");
    auto from = timeParam(c, "from");
    if (!from) return from.error();
    auto to = timeParam(c, "to");
    if (!to) return to.error();
    f.FromMs = *from;
    f.ToMs = *to;
    f.WithDocuments = false;
    return pageOf(s, f, pagingOf(c));
}

}  // namespace

void Revisions(ApiRouter& root) {
    root.GETJWT("/revision/list", revisionList);
    root.GETJWT("/revision/detail/:id", revisionDetail);
    root.POSTJWT("/revision/restore/:id", revisionRestore);
    root.GETJWT("/audit/list", auditList);
}

}  // namespace wren::api
