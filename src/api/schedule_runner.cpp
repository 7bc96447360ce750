/*
 * Runs sched::Runner on a thread of its own and joins it to the database through two adapters, one
 * for the lease and one for the editorial schedules. StartScheduler builds the runner and
 * registers its metrics; the thread first prepares the lease's index, then ticks until it is told
 * to stop, and gives the lease up last. The stop flag is shared under a mutex, while the metrics
 * callbacks read the runner's figures from outside the thread.
 */
#include "api/schedule_runner.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/cached_reads.hpp"
#include "api/workflow.hpp"
#include "db/lease.hpp"
#include "db/repo/drafts.hpp"
#include "db/repo/schedules.hpp"
#include "log/log.hpp"
#include "util/console.hpp"

namespace wren::api {
namespace {

// The runner's lease on the database (db::SharedLease), in the runner's terms.
class DbLease final : public sched::LeaseStore {
public:
    DbLease(std::shared_ptr<const db::MongoDB> mongo)
        : lease_(std::move(mongo), std::string(kSchedulerLeaseCollection)) {}
    // Not part of LeaseStore: run() calls it before the first Tick.
    Status Prepare() { return lease_.Prepare(); }
    Result<bool> Insert() override { return lease_.Insert(); }
    // Keeps two outcomes apart: an error means the read failed, and the Runner waits for its next
    // look; an empty optional means nobody holds the lease, and the Runner tries to insert its
    // own.
    Result<std::optional<Holder>> Read() override {
        auto h = lease_.Read();
        if (!h) return Fail(h.error());
        if (!*h) return std::optional<Holder>();
        return std::optional<Holder>(Holder{
            .tenure = (*h)->tenure,
            .renewedAt = sched::Wall::time_point(std::chrono::milliseconds((*h)->renewedMs)),
            .who = (*h)->who,
        });
    }
    Result<bool> RemoveAsSeen() override { return lease_.RemoveAsSeen(); }
    // A null `flip` is the periodic renewal. Otherwise this is the fence right before Apply, and
    // the note records which schedule is about to be applied. False means the tenure is no longer
    // current, so the Runner must not flip.
    Result<bool> Renew(const sched::Due* flip) override {
        if (!flip) return lease_.Renew();
        return lease_.Renew(db::SharedLease::Note{
            .resource = flip->resource,
            .id = flip->id,
            .action = sched::ActionName(flip->action),
            .atMs = std::chrono::duration_cast<std::chrono::milliseconds>(flip->at.time_since_epoch()).count(),
        });
    }
    Status Release() override { return lease_.Release(); }

private:
    db::SharedLease lease_;
};

// A schedule counts as overdue once it is this late.
constexpr auto kOverdue = std::chrono::minutes(1);

int64_t millisOf(sched::Wall::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Holds the Service by reference, so the Service must outlive the thread that uses this source.
class Workflow final : public sched::Source {
public:
    explicit Workflow(const Service& svc) : svc_(svc) {}

    // The Runner passes its batch size as `limit` and takes a full list as a sign that more may
    // wait, so it ticks again at once.
    Result<std::vector<sched::Due>> DueBefore(sched::Wall::time_point now, size_t limit) override {
        ApiSession s = session();
        auto due = workflow::DueBefore(s, model::Time::FromUnixMillis(millisOf(now)), limit);
        if (!due) return Fail(std::move(due.error()));
        std::vector<sched::Due> out;
        out.reserve(due->size());
        for (auto& d : *due) {
            out.push_back({.resource = std::move(d.resource),
                           .id = std::move(d.id),
                           .action = d.action == workflow::Due::Action::Publish ? sched::Action::Publish
                                                                                : sched::Action::Unpublish,
                           .at = sched::Wall::time_point(std::chrono::milliseconds(d.at.UnixMillis()))});
        }
        return out;
    }

    // True counts as applied and false as nothing to do; an error is retried after a growing wait.
    Result<bool> Apply(const sched::Due& d) override {
        ApiSession s = session();
        Result<bool> flipped = d.action == sched::Action::Publish ? workflow::Publish(s, d.resource, d.id)
                                                                  : workflow::Unpublish(s, d.resource, d.id);
        // A flip that changed a record has moved the cache's version itself; one that failed
        // may have changed some records all the same, as after a failed write route.
        if (!flipped && svc_.Cache) ContentChanged(*svc_.Cache);
        return flipped;
    }

    Result<sched::Counts> Count(sched::Wall::time_point now) override {
        // The last argument is the overdue cutoff, a minute before now: with now at 600000 ms it
        // is 540000, so a schedule set for 570000 is due but not yet overdue.
        auto counted = repo::CountSchedules(repo::NewRepoSession(*svc_.Mongo), repo::kDraftsCollection, millisOf(now),
                                            millisOf(now - kOverdue));
        if (!counted) return Fail(std::move(counted.error()));
        sched::Counts c{.pending = counted->pending, .overdue = counted->overdue, .due = counted->due};
        // Without a next time the field stays empty, and no coming schedule shortens the Runner's
        // wait.
        if (counted->nextMs) c.next = sched::Wall::time_point(std::chrono::milliseconds(*counted->nextMs));
        return c;
    }

private:
    ApiSession session() const { return ApiSession{.Svc = &svc_, .User = JWTUser{.ID = "scheduler"}}; }
    const Service& svc_;
};

// Raises zero or negative settings to a floor: LeaseSeconds 0 becomes 1 s and PollMillis 0 becomes
// 10 ms. Even so, a Tick that holds the lease asks for at least 250 ms of rest unless a full batch
// was read. Settings not set here keep their defaults.
sched::Settings settingsOf(const conf::SchedulerConf& c) {
    sched::Settings s;
    s.lease = std::chrono::seconds(std::max<int64_t>(c.LeaseSeconds, 1));
    s.poll = std::chrono::milliseconds(std::max<int64_t>(c.PollMillis, 10));
    return s;
}

}  // namespace

class ScheduleRunner {
public:
    // `source` must not be null, as it is dereferenced here. The runner keeps references to lease_
    // and *source_, so both must stay declared before it.
    ScheduleRunner(std::shared_ptr<const db::MongoDB> mongo, std::unique_ptr<sched::Source> source,
                   sched::Settings settings)
        : lease_(std::move(mongo)), source_(std::move(source)),
          runner_(lease_, *source_, sched::SystemClock(), settings), thread_([this] { run(); }) {}

    // Destroying a std::thread that is still joinable ends the process, so the join has to come
    // first.
    ~ScheduleRunner() { Stop(); }

    void Stop() {
        {
            std::lock_guard lock(mu_);
            if (stop_) return;
            // Set under the mutex, so the thread cannot miss it between testing the flag and going
            // to sleep.
            stop_ = true;
        }
        cv_.notify_all();
        // Joined with the mutex free, because run() must take it again to see the flag and finish.
        if (thread_.joinable()) thread_.join();
    }

    const sched::Runner& Runner() const { return runner_; }

private:
    void run() {
        // The unique index is what keeps the lease one document; without it no copy may run.
        for (;;) {
            Status st = lease_.Prepare();
            if (st) break;
            log::Error("scheduler: the lease's index", st.error());
            std::unique_lock lock(mu_);
            // Waits five seconds between attempts, or less if stopped. Returning here skips
            // Release, as no Tick has run and no lease was taken.
            if (cv_.wait_for(lock, std::chrono::seconds(5), [this] { return stop_; })) return;
        }
        std::unique_lock lock(mu_);
        while (!stop_) {
            // Tick blocks on the database, so the mutex is dropped for it; otherwise Stop could
            // not even set the flag until the call ended.
            lock.unlock();
            const auto next = runner_.Tick();
            lock.lock();
            // The flag is tested before sleeping, so a Stop made during Tick is seen at once. A
            // time already past, as after a full batch, leads straight to the next Tick.
            cv_.wait_until(lock, next, [this] { return stop_; });
        }
        lock.unlock();
        // Runs on this same thread after the last Tick, so the two cannot overlap; it does nothing
        // if the lease is not held.
        runner_.Release();
    }

    DbLease lease_;
    std::unique_ptr<sched::Source> source_;
    sched::Runner runner_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once everything above is made
};

// Returns null when the scheduler is off or when the database or the source is absent, so callers
// must test the result. The metrics callbacks share ownership of the runner: dropping the returned
// pointer does not stop the thread while they exist, but StopScheduler does.
std::shared_ptr<ScheduleRunner> StartScheduler(const Service& svc, std::unique_ptr<sched::Source> source) {
    if (!svc.Conf->Scheduler.Enabled || !svc.Mongo || !source) return nullptr;
    auto r = std::make_shared<ScheduleRunner>(svc.Mongo, std::move(source), settingsOf(svc.Conf->Scheduler));
    http::Metrics& m = *svc.Metrics;
    // A raw pointer into *r, valid in the callbacks because each one captures r beside it.
    const sched::Runner* run = &r->Runner();
    m.AddGauge("wren_schedules_pending", "Publish and unpublish times set and not yet applied (-1 until counted).",
               [r, run] { return static_cast<double>(run->Pending()); });
    m.AddGauge("wren_schedules_overdue",
               "Of those, the ones due more than a minute ago: above 0 for long, no copy is applying them.",
               [r, run] { return static_cast<double>(run->Overdue()); });
    m.AddGauge("wren_scheduler_lease_held", "1 while this copy holds the scheduler's lease and applies the schedules.",
               [r, run] { return run->Holding() ? 1.0 : 0.0; });
    m.AddCounter("wren_schedule_flips_applied_total", "Schedules this copy applied (a publish or unpublish made).",
                 [r, run] { return static_cast<double>(run->Applied()); });
    m.AddCounter("wren_schedule_flips_noop_total",
                 "Schedules this copy found with nothing to do (applied already) and cleared.",
                 [r, run] { return static_cast<double>(run->Skipped()); });
    m.AddCounter("wren_schedule_flips_failed_total",
                 "Attempts to apply a schedule that failed on this copy (each is tried again).",
                 [r, run] { return static_cast<double>(run->Failed()); });
    m.AddCounter("wren_scheduler_takeovers_total",
                 "Times this copy took the scheduler's lease over from a copy that stopped renewing it.",
                 [r, run] { return static_cast<double>(run->Takeovers()); });
    console::Println("[WREN] scheduler: on (lease", svc.Conf->Scheduler.LeaseSeconds, "s, poll",
                     svc.Conf->Scheduler.PollMillis, "ms)");
    return r;
}

// Stops the thread but keeps the object, so the metrics can still read its last figures.
void StopScheduler(ScheduleRunner& runner) { runner.Stop(); }

std::unique_ptr<sched::Source> WorkflowSchedules(const Service& svc) { return std::make_unique<Workflow>(svc); }

}  // namespace wren::api
