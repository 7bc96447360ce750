#pragma once
// Readiness of the service's outside dependencies. Each check runs on a thread of its
// own, so a check that hangs (a database that does not answer) never holds up another
// check or a caller for longer than the time-out; a result is reused for a short while,
// so frequent probes do not load the servers.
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
};

class Readiness {
public:
    enum class State { Up, Down, Timeout };
    struct Outcome {
        std::string name;
        State state;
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

private:
    struct Slot;
    void run(Slot& slot);

    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds reuseFor_;
    Now now_;
    std::mutex mu_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Slot>> slots_;
};

std::string_view StateName(Readiness::State s);

}  // namespace wren::api
