#pragma once
// The scheduler of the editorial workflow: of all copies, the one holding a lease in the
// database applies the schedules that have come (publish a draft, take a record back),
// each flip the same write as an editor's. The rules here are pure: the lease's store,
// the schedules and the clocks come from outside, so they are tested without a database.
//
// What holds:
//   - one runner at a time: flips are made only under a tenure of the lease, and each flip
//     is preceded by a renewal of that tenure noting the flip (the fence): once another
//     copy took the lease over, the renewal is refused and the old holder stops before it
//     flips anything more;
//   - a holder that stops renewing (dead, frozen, cut off) is taken over once its renewal
//     time has stood still for a lease; a holder that cannot renew stops flipping after
//     half a lease, well before anyone may take over;
//   - every due schedule is applied, however late (a schedule missed while no copy ran is
//     applied at the next start); a flip that fails is counted and logged, and tried again
//     at a later tick (sooner at first, then less often), never counted as done; a flip
//     that finds nothing to do (applied already) is counted apart.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace wren::api::sched {

using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

enum class Action { Publish, Unpublish };
std::string_view ActionName(Action a);

// A schedule that has come: apply `action` to the record.
struct Due {
    std::string resource;
    std::string id;
    Action action = Action::Publish;
    Wall::time_point at;
};

// The clocks a runner reads: the steady one for its own timings, the wall one for the
// schedules' times and the lease's renewal times.
struct Clock {
    virtual ~Clock() = default;
    virtual Steady::time_point SteadyNow() = 0;
    virtual Wall::time_point WallNow() = 0;
};
Clock& SystemClock();

// The lease as the runner uses it (db::SharedLease in the service).
struct LeaseStore {
    struct Holder {
        std::string tenure;
        Wall::time_point renewedAt;
        std::string who;
    };
    virtual ~LeaseStore() = default;
    virtual Result<bool> Insert() = 0;
    virtual Result<std::optional<Holder>> Read() = 0;
    virtual Result<bool> RemoveAsSeen() = 0;
    // With `flip`: the fence before that flip.
    virtual Result<bool> Renew(const Due* flip) = 0;
    virtual Status Release() = 0;
};

// The schedules as the runner sees them.
struct Counts {
    int64_t pending = 0;                   // schedules set and not yet applied
    int64_t overdue = 0;                   // of those, due more than a minute ago
    int64_t due = 0;                       // of those, due at the time asked about
    std::optional<Wall::time_point> next;  // the earliest of those still to come
};
struct Source {
    virtual ~Source() = default;
    // The schedules due at `now`, oldest first, at most `limit`.
    virtual Result<std::vector<Due>> DueBefore(Wall::time_point now, size_t limit) = 0;
    // Applies one: true when it changed something, false when there was nothing to do.
    virtual Result<bool> Apply(const Due& due) = 0;
    virtual Result<Counts> Count(Wall::time_point now) = 0;
};

struct Settings {
    std::chrono::seconds lease{15};
    // The longest between two looks of the holder at the schedules; it also wakes at the
    // earliest one it saw still to come.
    std::chrono::milliseconds poll{5000};
    size_t batch = 100;                   // flips read per look
    std::chrono::seconds countEvery{30};  // how often a copy that does not hold the lease counts
    std::chrono::seconds retryCap{60};    // the longest wait before a failed flip is tried again
};

class Runner {
public:
    Runner(LeaseStore& lease, Source& source, Clock& clock, Settings settings);

    // One turn: keeps or seeks the lease; while holding it, looks at the schedules when a
    // poll has passed, when the earliest one seen has come or a failed one may be tried
    // again, and applies those that have come; counts the schedules (on each look, or every
    // countEvery without the lease). Gives when the next turn is due; a turn before that
    // costs nothing.
    Steady::time_point Tick();
    // Gives the lease up (at a stop).
    void Release();

    bool Holding() const { return holding_.load(); }
    uint64_t Applied() const { return applied_.load(); }
    uint64_t Failed() const { return failed_.load(); }
    uint64_t Skipped() const { return skipped_.load(); }
    uint64_t Takeovers() const { return takeovers_.load(); }
    // As last counted; -1 before the first count.
    int64_t Pending() const { return pending_.load(); }
    int64_t Overdue() const { return overdue_.load(); }

private:
    void keepLease(Steady::time_point now);
    void seekLease(Steady::time_point now);
    void lost(std::string_view why);
    bool fresh(Steady::time_point now) const;
    bool count();
    // Applies what has come; true when the look should come again at once (a full batch).
    bool flips();
    Steady::time_point steadyOf(Wall::time_point t);

    LeaseStore& lease_;
    Source& source_;
    Clock& clock_;
    const Settings settings_;

    bool held_ = false;
    Steady::time_point confirmedAt_{};  // when the last renewal that was answered true was sent
    Steady::time_point nextSeek_{};
    Steady::time_point nextCount_{};
    Steady::time_point nextLook_{};
    Steady::time_point lastLook_{};
    Steady::time_point renewRetryAt_{};
    bool again_ = false;                       // the last look read a full batch
    std::optional<Wall::time_point> nextDue_;  // the earliest schedule still to come, as last counted
    int64_t dueNow_ = 0;                       // schedules due as last counted
    // The other holder's renewal as last seen, and since when it has not moved.
    std::optional<std::pair<std::string, Wall::time_point>> seen_;
    Steady::time_point seenSince_{};

    // Failed flips, by schedule: when each may be tried again and its current wait.
    struct Retry {
        Steady::time_point at;
        Steady::duration wait;
    };
    std::map<std::string, Retry> retries_;

    std::atomic<bool> holding_{false};
    std::atomic<uint64_t> applied_{0}, failed_{0}, skipped_{0}, takeovers_{0};
    std::atomic<int64_t> pending_{-1}, overdue_{-1};
};

}  // namespace wren::api::sched
