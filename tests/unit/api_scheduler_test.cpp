// The scheduler's rules against an in-memory lease and schedule list, on a clock the test
// moves: one runner at a time, takeover after a lease, a frozen holder fenced out, failures
// counted and tried again, every schedule applied once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/scheduler.hpp"

namespace wren::api::sched {
namespace {

using namespace std::chrono_literals;

struct FakeClock final : Clock {
    Steady::time_point steady = Steady::time_point(1000h);
    Wall::time_point wall = Wall::time_point(std::chrono::hours(24 * 365 * 50));
    Steady::time_point SteadyNow() override { return steady; }
    Wall::time_point WallNow() override { return wall; }
    void Advance(Steady::duration d) {
        steady += d;
        wall += std::chrono::duration_cast<Wall::duration>(d);
    }
};

// The one lease document every runner of a test shares.
struct LeaseDb {
    struct Doc {
        std::string tenure;
        Wall::time_point renewedAt;
        std::string who;
    };
    std::optional<Doc> doc;
    int tenures = 0;
    bool down = false;
    std::vector<std::string> fences;  // tenure + flip, in the order the fences were written
};

struct FakeLease final : LeaseStore {
    FakeLease(LeaseDb& db, FakeClock& clock, std::string who) : db(db), clock(clock), who(std::move(who)) {}
    Result<bool> Insert() override {
        if (db.down) return Fail("down");
        if (db.doc) return false;
        mine = fmt::format("t{}", ++db.tenures);
        db.doc = LeaseDb::Doc{mine, clock.WallNow(), who};
        return true;
    }
    Result<std::optional<Holder>> Read() override {
        if (db.down) return Fail("down");
        seen = db.doc;
        if (!db.doc) return std::optional<Holder>();
        return std::optional<Holder>(Holder{db.doc->tenure, db.doc->renewedAt, db.doc->who});
    }
    Result<bool> RemoveAsSeen() override {
        if (db.down) return Fail("down");
        if (!seen || !db.doc || db.doc->tenure != seen->tenure || db.doc->renewedAt != seen->renewedAt) return false;
        db.doc.reset();
        return true;
    }
    Result<bool> Renew(const Due* flip) override {
        if (db.down) return Fail("down");
        if (!db.doc || db.doc->tenure != mine) return false;
        db.doc->renewedAt = clock.WallNow();
        if (flip) db.fences.push_back(fmt::format("{}:{}", mine, flip->id));
        return true;
    }
    Status Release() override {
        if (db.doc && db.doc->tenure == mine) db.doc.reset();
        return {};
    }
    LeaseDb& db;
    FakeClock& clock;
    std::string who;
    std::string mine;
    std::optional<LeaseDb::Doc> seen;
};

// The schedules every runner of a test shares; Apply is counted per schedule.
struct FakeSource final : Source {
    explicit FakeSource(FakeClock& clock) : clock(clock) {}
    struct Entry {
        Due due;
        bool done = false;
    };
    void Add(std::string id, Wall::time_point at, Action action = Action::Publish) {
        entries.push_back({Due{"article", std::move(id), action, at}});
    }
    Result<std::vector<Due>> DueBefore(Wall::time_point now, size_t limit) override {
        ++reads;
        std::vector<Due> out;
        for (const Entry& e : entries)
            if (!e.done && e.due.at <= now && out.size() < limit) out.push_back(e.due);
        // The list is read; what the hook does happens while its reader stands still.
        if (onDue) onDue();
        return out;
    }
    Result<bool> Apply(const Due& d) override {
        ++attempts[d.id];
        if (failing.contains(d.id)) return Fail("the database refused the write");
        if (already.contains(d.id)) return false;
        for (Entry& e : entries) {
            if (e.due.id != d.id) continue;
            if (e.done) return false;
            e.done = true;
            ++applied[d.id];
            return true;
        }
        return false;
    }
    Result<Counts> Count(Wall::time_point now) override {
        ++counts;
        Counts c;
        for (const Entry& e : entries) {
            if (e.done) continue;
            ++c.pending;
            if (e.due.at < now - 60s) ++c.overdue;
            if (e.due.at <= now) ++c.due;
            else if (!c.next || e.due.at < *c.next) c.next = e.due.at;
        }
        return c;
    }
    FakeClock& clock;
    std::vector<Entry> entries;
    std::map<std::string, int> applied;
    std::map<std::string, int> attempts;
    std::set<std::string> failing;
    std::set<std::string> already;  // applied by someone else: nothing to do
    std::function<void()> onDue;
    int reads = 0;   // due lists read
    int counts = 0;  // counts made
};

const Settings kSettings{.lease = 15s, .poll = 1000ms, .batch = 100, .countEvery = 10s, .retryCap = 8s};

struct Copy {
    Copy(LeaseDb& db, FakeClock& clock, FakeSource& source, std::string who, const Settings& settings = kSettings)
        : lease(db, clock, std::move(who)), runner(lease, source, clock, settings) {}
    FakeLease lease;
    Runner runner;
};

class Scheduler : public ::testing::Test {
protected:
    // Ticks every copy in `copies` every `step` for `span`.
    void Run(std::vector<Copy*> copies, Steady::duration span, Steady::duration step = kSettings.poll) {
        for (Steady::duration t{}; t < span; t += step) {
            for (Copy* c : copies) c->runner.Tick();
            clock.Advance(step);
        }
    }
    FakeClock clock;
    LeaseDb db;
    FakeSource source{clock};
};

// A free lease is taken at the first tick; a schedule missed while nothing ran is applied
// at once, one still to come only once its time has come.
TEST_F(Scheduler, AppliesWhatHasComeAndWaitsForTheRest) {
    source.Add("missed", clock.WallNow() - 3h);
    source.Add("soon", clock.WallNow() + 5s);
    Copy a(db, clock, source, "a");
    a.runner.Tick();
    EXPECT_TRUE(a.runner.Holding());
    EXPECT_EQ(source.applied["missed"], 1);
    EXPECT_EQ(source.applied["soon"], 0);
    EXPECT_EQ(a.runner.Pending(), 1);
    Run({&a}, 6s);
    EXPECT_EQ(source.applied["soon"], 1);
    EXPECT_EQ(a.runner.Applied(), 2u);
    EXPECT_EQ(a.runner.Failed(), 0u);
}

// Idle, the holder's look is one count a poll and no due list, however often it is woken;
// a schedule it has seen coming is applied at its time, not at the next poll; one set
// between two looks waits for the next look.
TEST_F(Scheduler, IdleCostsACountAPollAndKnownSchedulesRunOnTime) {
    Settings slow = kSettings;
    slow.poll = 5s;
    source.Add("tomorrow", clock.WallNow() + 24h);
    source.Add("soon", clock.WallNow() + 3200ms);
    Copy a(db, clock, source, "a", slow);
    a.runner.Tick();
    ASSERT_TRUE(a.runner.Holding());
    EXPECT_EQ(source.reads, 0) << "nothing had come: no due list";
    // Asked when to come back, it names the schedule's time.
    EXPECT_LE(a.runner.Tick(), clock.SteadyNow() + 3200ms);
    Run({&a}, 3300ms, 100ms);
    EXPECT_EQ(source.applied["soon"], 1) << "applied at its time";
    const int reads = source.reads;
    const int counts = source.counts;
    Run({&a}, 60s, 100ms);
    EXPECT_EQ(source.reads, reads);
    EXPECT_EQ(source.counts - counts, 12) << "one count each 5 s poll";

    // Set unseen, a second ahead of its time: applied at the next look, no later.
    Run({&a}, 100ms, 100ms);  // just after a look
    source.Add("unseen", clock.WallNow() + 1s);
    Run({&a}, 3500ms, 100ms);
    EXPECT_EQ(source.applied["unseen"], 0);
    Run({&a}, 1500ms, 100ms);
    EXPECT_EQ(source.applied["unseen"], 1);
}

// Of three copies only one holds the lease, and every schedule is applied exactly once.
TEST_F(Scheduler, OneRunnerAmongManyAppliesEachScheduleOnce) {
    for (int i = 0; i < 20; ++i) source.Add(fmt::format("r{}", i), clock.WallNow() + std::chrono::seconds(i));
    Copy a(db, clock, source, "a"), b(db, clock, source, "b"), c(db, clock, source, "c");
    Run({&a, &b, &c}, 30s);
    EXPECT_EQ(a.runner.Holding() + b.runner.Holding() + c.runner.Holding(), 1);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(source.applied[fmt::format("r{}", i)], 1) << i;
    EXPECT_EQ(a.runner.Applied() + b.runner.Applied() + c.runner.Applied(), 20u);
}

// A holder that stops (killed) is taken over once its renewal has stood still for a lease,
// not before; the schedules due meanwhile are applied by the new holder.
TEST_F(Scheduler, ADeadHolderIsTakenOverAfterTheLease) {
    Copy a(db, clock, source, "a"), b(db, clock, source, "b");
    Run({&a, &b}, 2s);
    ASSERT_TRUE(a.runner.Holding());
    source.Add("while-dead", clock.WallNow() + 1s);
    // a is gone from here on: only b ticks.
    Run({&b}, 12s);
    EXPECT_FALSE(b.runner.Holding()) << "taken over before the lease was over";
    Run({&b}, 10s);
    EXPECT_TRUE(b.runner.Holding());
    EXPECT_EQ(b.runner.Takeovers(), 1u);
    EXPECT_EQ(source.applied["while-dead"], 1);
}

// A holder frozen after reading the due schedules, for longer than the lease, wakes after
// another copy took over: it applies nothing (it is past half its lease), and each schedule
// is applied once, by the new holder; nor does it flip anything later.
TEST_F(Scheduler, AFrozenHolderAppliesNothingOnWaking) {
    Copy a(db, clock, source, "a"), b(db, clock, source, "b");
    Run({&a, &b}, 2s);
    ASSERT_TRUE(a.runner.Holding());
    source.Add("x", clock.WallNow());
    source.Add("y", clock.WallNow());
    source.onDue = [&] {
        source.onDue = nullptr;
        Run({&b}, 25s);  // a has read the list; while it stands still, b runs on
    };
    a.runner.Tick();
    EXPECT_TRUE(b.runner.Holding());
    EXPECT_EQ(a.runner.Applied(), 0u);
    EXPECT_EQ(source.attempts["x"], 1);
    EXPECT_EQ(source.attempts["y"], 1);
    source.Add("z", clock.WallNow());
    Run({&a, &b}, 3s);
    EXPECT_FALSE(a.runner.Holding());
    EXPECT_EQ(source.applied["z"], 1);
    EXPECT_EQ(a.runner.Applied(), 0u);
}

// A holder whose lease was taken over while it still counted it fresh (the other copy's
// clock runs a lease ahead) is stopped by the fence: the renewal before its flip is refused.
TEST_F(Scheduler, TheFenceRefusesAHolderTakenOverEarly) {
    Copy a(db, clock, source, "a");
    a.runner.Tick();
    ASSERT_TRUE(a.runner.Holding());
    clock.Advance(1s);
    source.Add("x", clock.WallNow());
    FakeClock ahead = clock;
    ahead.wall += 20s;
    Copy b(db, ahead, source, "b");
    source.onDue = [&] {
        source.onDue = nullptr;
        b.runner.Tick();
    };
    a.runner.Tick();
    EXPECT_TRUE(b.runner.Holding());
    EXPECT_FALSE(a.runner.Holding());
    EXPECT_EQ(a.runner.Applied(), 0u);
    EXPECT_EQ(source.attempts["x"], 1);
    ASSERT_EQ(db.fences.size(), 1u);
    EXPECT_EQ(db.fences[0], fmt::format("{}:x", b.lease.mine));
}

// A flip that fails is counted, never as applied, and tried again: at the next tick, then
// less often (1 s, 2 s, 4 s, 8 s, 8 s ...), until it succeeds once.
TEST_F(Scheduler, AFailedFlipIsCountedAndTriedAgain) {
    source.Add("stuck", clock.WallNow());
    source.failing.insert("stuck");
    Copy a(db, clock, source, "a");
    Run({&a}, 20s);
    // Tries at 0, 1, 3, 7, 15 s.
    EXPECT_EQ(source.attempts["stuck"], 5);
    EXPECT_EQ(a.runner.Failed(), 5u);
    EXPECT_EQ(a.runner.Applied(), 0u);
    EXPECT_EQ(a.runner.Overdue(), 0);
    source.failing.clear();
    Run({&a}, 10s);
    EXPECT_EQ(source.applied["stuck"], 1);
    EXPECT_EQ(a.runner.Applied(), 1u);
}

// A flip that finds nothing to do (applied already, by an earlier holder that died before
// the schedule was cleared) is counted apart from the applied ones.
TEST_F(Scheduler, AFlipWithNothingToDoIsCountedApart) {
    source.Add("done", clock.WallNow());
    source.already.insert("done");
    Copy a(db, clock, source, "a");
    a.runner.Tick();
    EXPECT_EQ(a.runner.Applied(), 0u);
    EXPECT_EQ(a.runner.Skipped(), 1u);
    EXPECT_EQ(a.runner.Failed(), 0u);
}

// A holder that cannot renew stops flipping after half a lease, before another copy may
// take over; once the database answers again it goes on under the same tenure.
TEST_F(Scheduler, AHolderThatCannotRenewStopsFlipping) {
    Copy a(db, clock, source, "a");
    Run({&a}, 2s);
    ASSERT_TRUE(a.runner.Holding());
    const std::string tenure = a.lease.mine;
    db.down = true;
    Run({&a}, 9s);
    db.down = false;
    source.Add("later", clock.WallNow() - 1s);
    // Straight after the outage the last confirmed renewal is over half a lease old; nor
    // is a database that fails asked again at once.
    db.down = true;
    EXPECT_GT(a.runner.Tick(), clock.SteadyNow());
    EXPECT_EQ(source.applied["later"], 0);
    db.down = false;
    Run({&a}, 2s);
    EXPECT_EQ(source.applied["later"], 1);
    EXPECT_EQ(a.lease.mine, tenure);
}

// Pending and overdue are counted by every copy, holder or not, so a stall shows anywhere.
TEST_F(Scheduler, CountsArePublishedByEveryCopy) {
    Copy a(db, clock, source, "a"), b(db, clock, source, "b");
    EXPECT_EQ(b.runner.Pending(), -1);
    source.Add("future", clock.WallNow() + 1h);
    db.doc = LeaseDb::Doc{"held-elsewhere", clock.WallNow() + 24h, "a stalled copy"};  // never lapses by wall time
    a.runner.Tick();
    b.runner.Tick();
    EXPECT_EQ(b.runner.Pending(), 1);
    EXPECT_EQ(b.runner.Overdue(), 0);
    source.Add("stalled", clock.WallNow() - 2min);
    clock.Advance(10s);
    b.runner.Tick();
    EXPECT_EQ(b.runner.Pending(), 2);
    EXPECT_EQ(b.runner.Overdue(), 1);
    EXPECT_FALSE(a.runner.Holding() || b.runner.Holding());
}

// A copy that stops gives the lease up, so another takes it at its next look, not a lease later.
TEST_F(Scheduler, AStopGivesTheLeaseUp) {
    Copy a(db, clock, source, "a"), b(db, clock, source, "b");
    Run({&a, &b}, 2s);
    ASSERT_TRUE(a.runner.Holding());
    a.runner.Release();
    Run({&b}, 4s);
    EXPECT_TRUE(b.runner.Holding());
    EXPECT_EQ(b.runner.Takeovers(), 0u);
}

}  // namespace
}  // namespace wren::api::sched
