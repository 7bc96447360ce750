#include "api/scheduler.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "log/log.hpp"
#include "util/console.hpp"
#include "util/lease.hpp"

namespace wren::api::sched {
namespace {

struct System final : Clock {
    Steady::time_point SteadyNow() override { return Steady::now(); }
    Wall::time_point WallNow() override { return Wall::now(); }
};

int64_t millisOf(Wall::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The shortest time between two looks at the schedules that a schedule or a retry wakes.
constexpr auto kMinGap = std::chrono::milliseconds(250);
// After a renewal that failed, the next one is tried this much later.
constexpr auto kRenewRetry = std::chrono::milliseconds(1000);
// The first wait before a failed flip is tried again, doubled at each failure.
constexpr auto kFirstRetry = std::chrono::milliseconds(1000);

std::string keyOf(const Due& d) {
    return fmt::format("{}/{}/{}/{}", d.resource, d.id, ActionName(d.action), millisOf(d.at));
}

}  // namespace

std::string_view ActionName(Action a) { return a == Action::Publish ? "publish" : "unpublish"; }

Clock& SystemClock() {
    static System clock;
    return clock;
}

Runner::Runner(LeaseStore& lease, Source& source, Clock& clock, Settings settings)
    : lease_(lease), source_(source), clock_(clock), settings_(settings) {}

// Renewals a third of a lease apart, so that two may fail before anyone may take over.
void Runner::keepLease(Steady::time_point now) {
    if (now - confirmedAt_ < settings_.lease / 3 || now < renewRetryAt_) return;
    auto renewed = lease_.Renew(nullptr);
    if (!renewed) {
        log::Error("scheduler lease renewal", renewed.error());
        renewRetryAt_ = now + kRenewRetry;
        return;
    }
    if (!*renewed) return lost("another copy took it over");
    confirmedAt_ = now;
}

// Half a lease after the last renewal that was answered, and long before another copy may
// take over (a whole lease after that renewal was written), this copy stops flipping.
bool Runner::fresh(Steady::time_point now) const { return held_ && now - confirmedAt_ < settings_.lease / 2; }

void Runner::lost(std::string_view why) {
    held_ = false;
    holding_.store(false);
    seen_.reset();
    console::Println("[WREN] scheduler: lease lost:", why);
}

// A look at the lease is one read while someone holds it; an insert only when none does or
// once the holder's lease is over.
void Runner::seekLease(Steady::time_point now) {
    if (now < nextSeek_) return;
    // Five looks a lease: a lapsed holder is replaced within a fifth of a lease of lapsing.
    nextSeek_ = now + std::max<Steady::duration>(settings_.lease / 5, std::chrono::milliseconds(100));
    auto holder = lease_.Read();
    if (!holder) {
        log::Error("scheduler lease", holder.error());
        return;
    }
    if (*holder) {
        const LeaseStore::Holder& h = **holder;
        if (!seen_ || seen_->first != h.tenure || seen_->second != h.renewedAt) {
            seen_.emplace(h.tenure, h.renewedAt);
            seenSince_ = now;
        }
        const lease::Step step = lease::Decide({.now = clock_.WallNow(),
                                                .renewedAt = h.renewedAt,
                                                .unchangedFor = now - seenSince_,
                                                .lease = settings_.lease});
        if (step != lease::Step::TakeOver) return;
        auto removed = lease_.RemoveAsSeen();
        if (!removed) {
            log::Error("scheduler lease", removed.error());
            return;
        }
        if (!*removed) return;  // another copy was quicker: its fresh lease is seen next time
        takeovers_.fetch_add(1);
        console::Println(
            "[WREN] scheduler: lease taken over from", h.who,
            fmt::format("(not renewed for {} s)",
                        std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow() - h.renewedAt).count()));
    }
    seen_.reset();
    // Of copies inserting at once, one gets it; the others see its lease at their next look.
    auto inserted = lease_.Insert();
    if (!inserted) {
        log::Error("scheduler lease", inserted.error());
        return;
    }
    if (!*inserted) return;
    held_ = true;
    holding_.store(true);
    confirmedAt_ = now;
    console::Println("[WREN] scheduler: this copy runs the schedules");
}

bool Runner::flips() {
    auto due = source_.DueBefore(clock_.WallNow(), settings_.batch);
    if (!due) {
        log::Error("scheduler: reading the due schedules", due.error());
        return false;
    }
    // A schedule no longer due (changed, cleared, applied elsewhere) keeps no retry.
    std::set<std::string> keys;
    for (const Due& d : *due) keys.insert(keyOf(d));
    std::erase_if(retries_, [&](const auto& r) { return !keys.contains(r.first); });

    for (const Due& d : *due) {
        const std::string key = keyOf(d);
        Steady::time_point now = clock_.SteadyNow();
        if (auto r = retries_.find(key); r != retries_.end() && now < r->second.at) continue;
        if (!fresh(now)) return false;
        // The fence: this tenure must still be current as the flip begins.
        auto fenced = lease_.Renew(&d);
        if (!fenced) {
            log::Error("scheduler lease renewal", fenced.error());
            return false;
        }
        if (!*fenced) {
            lost("another copy took it over");
            return false;
        }
        confirmedAt_ = now;
        auto applied = source_.Apply(d);
        if (applied && *applied) {
            retries_.erase(key);
            applied_.fetch_add(1);
            continue;
        }
        if (applied) {
            // Nothing to do: the schedule should be gone; should it still be listed, it is
            // looked at again only as often as a failed one.
            skipped_.fetch_add(1);
            auto& r = retries_[key];
            r.wait = std::min<Steady::duration>(std::max<Steady::duration>(r.wait * 2, kFirstRetry),
                                                settings_.retryCap);
            r.at = clock_.SteadyNow() + r.wait;
            continue;
        }
        failed_.fetch_add(1);
        now = clock_.SteadyNow();
        auto& r = retries_[key];
        r.wait = r.wait == Steady::duration::zero() ? Steady::duration(kFirstRetry)
                                                    : std::min<Steady::duration>(r.wait * 2, settings_.retryCap);
        r.at = now + r.wait;
        log::Error(fmt::format("scheduler: {} of {} {} (due {} ms since the epoch) failed, tried again in {} ms",
                               ActionName(d.action), d.resource, d.id, millisOf(d.at),
                               std::chrono::duration_cast<std::chrono::milliseconds>(r.wait).count()),
                   applied.error());
    }
    return due->size() >= settings_.batch;
}

bool Runner::count() {
    auto counted = source_.Count(clock_.WallNow());
    if (!counted) {
        log::Error("scheduler: counting the schedules", counted.error());
        return false;
    }
    pending_.store(counted->pending);
    overdue_.store(counted->overdue);
    dueNow_ = counted->due;
    nextDue_ = counted->next;
    return true;
}

Steady::time_point Runner::steadyOf(Wall::time_point t) {
    const auto ahead = t - clock_.WallNow();
    return clock_.SteadyNow() + std::max<Steady::duration>(std::chrono::duration_cast<Steady::duration>(ahead), {});
}

Steady::time_point Runner::Tick() {
    const Steady::time_point now = clock_.SteadyNow();
    again_ = false;
    if (held_) {
        keepLease(now);
    } else {
        seekLease(now);
    }
    if (fresh(clock_.SteadyNow())) {
        Steady::time_point retryAt = Steady::time_point::max();
        for (const auto& [key, r] : retries_) retryAt = std::min(retryAt, r.at);
        // Woken by a schedule or a retry, at most every kMinGap: a failing database is
        // never asked in a loop.
        const bool woken = (nextDue_ && clock_.WallNow() >= *nextDue_) || now >= retryAt;
        const bool look = now >= nextLook_ || (woken && now >= lastLook_ + kMinGap);
        if (look) {
            lastLook_ = now;
            nextLook_ = now + settings_.poll;
            nextCount_ = now + settings_.countEvery;
            // An idle look is the count alone: the due list is read only when something has come.
            if (count()) {
                const uint64_t before = applied_.load();
                again_ = dueNow_ > 0 && flips();  // a full batch: more may wait
                if (again_) nextLook_ = now;
                // What was applied leaves the counts, and the next schedule may be another.
                if (applied_.load() != before) count();
            } else {
                nextDue_.reset();
            }
        }
    } else if (now >= nextCount_) {
        nextCount_ = now + settings_.countEvery;
        count();
    }
    const Steady::time_point after = clock_.SteadyNow();
    if (!held_) return std::max(std::min(nextSeek_, nextCount_), after);
    if (again_) return after;
    Steady::time_point next = std::min(
        {nextLook_, std::max(confirmedAt_ + settings_.lease / 3, renewRetryAt_), after + settings_.poll});
    if (nextDue_) next = std::min(next, steadyOf(*nextDue_));
    for (const auto& [key, r] : retries_) next = std::min(next, r.at);
    // Never sooner than kMinGap: whatever is past due (a renewal, a retry) waits that long.
    return std::max(next, after + kMinGap);
}

void Runner::Release() {
    if (!held_) return;
    held_ = false;
    holding_.store(false);
    if (Status st = lease_.Release(); !st) log::Error("scheduler lease release", st.error());
}

}  // namespace wren::api::sched
