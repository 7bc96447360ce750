#pragma once
// Readiness: whether this copy can serve, and how the dependencies it shares with every
// other copy are doing. Each check runs on a thread of its own, so a check that hangs (a
// database that does not answer) never holds up another check or a caller for longer than
// the time-out; a result is reused for a short while, so frequent probes do not load the
// servers.
//
// A check is either this copy's own (it is stopping, its schema is half migrated): when it
// fails the copy is out of the balancer. Or it is a dependency every copy shares (the
// database, Redis, the bus): when that fails every copy fails it at once, so taking the
// copy out would turn a degraded site into no site at all; the copy stays in, degraded.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace wren::api {

struct ReadinessCheck {
    std::string name;
    std::function<Status()> probe;
    // A dependency every copy shares: its failure degrades this copy, it does not take it out.
    bool shared = false;
};

class Readiness {
public:
    enum class State { Up, Down, Timeout };
    struct Outcome {
        std::string name;
        State state;
        bool shared = false;
        std::string why;  // the probe's error while it is down
    };

    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // `now` dates results for their reuse; a test passes a clock it sets. The time-out is
    // waited on the real clock either way.
    Readiness(std::vector<ReadinessCheck> checks, std::chrono::milliseconds timeout, std::chrono::milliseconds reuseFor,
              Now now = Clock::now);
    ~Readiness();
    Readiness(const Readiness&) = delete;
    Readiness& operator=(const Readiness&) = delete;

    // Every check's state, in the order given: a result younger than `reuseFor`, else a
    // fresh one, waited for at most `timeout` (after which the check counts as Timeout).
    std::vector<Outcome> Probe();
    // Every check's last known state, without waiting (never probed yet: down); a result
    // older than `reuseFor` is asked for again in the background, for the next caller.
    std::vector<Outcome> Last();
    // The checks' names, in order.
    std::vector<std::string> Names() const;

    // Called, under the probe, with every check whose state differs from the last one
    // reported (the first report of a check counts as a change when it is not up).
    void OnChange(std::function<void(const Outcome&)> notify) { notify_ = std::move(notify); }

private:
    struct Slot;
    void run(Slot& slot);

    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds reuseFor_;
    Now now_;
    std::function<void(const Outcome&)> notify_;
    std::mutex mu_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Slot>> slots_;
};

std::string_view StateName(Readiness::State s);

// What the probes make of the checks: up, degraded (a shared dependency fails; still 200, so
// a balancer keeps the copy), down (a check of the copy's own fails: 503).
struct ReadinessVerdict {
    int status;             // HTTP status
    std::string_view word;  // the answer's "status"
};
// The copy's view, for balancers and orchestrators.
ReadinessVerdict CopyVerdict(const std::vector<Readiness::Outcome>& outcomes);
// The dependencies' view, for operators: up only when every check is.
ReadinessVerdict DependencyVerdict(const std::vector<Readiness::Outcome>& outcomes);

// {"status":"...","checks":{"name":"up",...}} and, when a check of the copy's own is down
// with a reason, "reasons":{"name":"..."} after them.
std::string ReadinessJson(const std::vector<Readiness::Outcome>& outcomes, const ReadinessVerdict& verdict);

// The console line of a check whose state changed (what the log says about it).
std::string ReadinessChangeLine(const Readiness::Outcome& now);

}  // namespace wren::api
