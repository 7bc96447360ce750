/*
 * Runs each check on its own worker thread and turns the results into states, verdicts, JSON and
 * log lines. Callers set a slot's wanted flag and signal changed_; the worker probes, stores the
 * result and signals back on the same condition variable. Probe waits for new results, while Last
 * only asks for them. One mutex guards the slots' results, and the functions at the end work on
 * copied outcomes without it.
 */
#include "api/readiness.hpp"

#include <optional>

#include <thread>

#include "util/json.hpp"

namespace wren::api {

// Everything but check and thread is guarded by mu_. The check is set before its thread starts and
// not changed afterwards, so the worker may call it unlocked.
struct Readiness::Slot {
    ReadinessCheck check;
    bool wanted = false;  // a caller waits for a fresh result
    bool haveResult = false;
    bool up = false;
    std::string why;
    std::optional<State> reported;  // the state last given to the change callback
    Clock::time_point at{};         // when the last result came
    uint64_t results = 0;           // counts results, so a caller sees a new one arrive
    bool timedOut = false;          // the last caller gave up waiting and no result has come since
    Clock::time_point timedOutAt{};
    std::thread thread;
};

Readiness::Readiness(std::vector<ReadinessCheck> checks, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds reuseFor, Now now)
    : timeout_(timeout), reuseFor_(reuseFor), now_(std::move(now)) {
    for (auto& c : checks) {
        auto& slot = *slots_.emplace_back(std::make_unique<Slot>());
        slot.check = std::move(c);
    }
    // The thread keeps this reference for life; the slot is heap-allocated, so its address does
    // not depend on the vector.
    for (auto& s : slots_) s->thread = std::thread([this, &slot = *s] { run(slot); });
}

Readiness::~Readiness() {
    {
        const std::lock_guard lock(mu_);
        // Set under the lock, so a worker about to sleep cannot miss the wake-up.
        stopping_ = true;
    }
    changed_.notify_all();
    // A check still hanging in a client library is left to finish on its own.
    for (auto& s : slots_) s->thread.join();
}

void Readiness::run(Slot& slot) {
    std::unique_lock lock(mu_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || slot.wanted; });
        if (stopping_) return;
        // Probing unlocked lets other workers and callers go on while this check hangs. A probe
        // must report failure through its Status: an exception leaving the thread would end the
        // process.
        lock.unlock();
        const Status st = slot.check.probe();
        lock.lock();
        // Cleared only after the probe, so requests made while it ran share this result instead of
        // starting another.
        slot.wanted = false;
        slot.haveResult = true;
        slot.up = static_cast<bool>(st);
        slot.why = st ? std::string() : st.error().Text();
        slot.timedOut = false;
        slot.at = now_();
        ++slot.results;
        changed_.notify_all();
    }
}

std::vector<Readiness::Outcome> Readiness::Probe() {
    std::unique_lock lock(mu_);
    const auto now = now_();
    std::vector<uint64_t> seen(slots_.size());
    std::vector<bool> waiting(slots_.size(), false);
    for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = *slots_[i];
        seen[i] = s.results;
        if (s.haveResult && now - s.at < reuseFor_) continue;
        // A check that hung a moment ago is reported as such at once: probes arriving
        // while it hangs neither wait again nor pile up on the workers.
        if (s.timedOut && now - s.timedOutAt < reuseFor_) continue;
        waiting[i] = true;
        s.wanted = true;
    }
    changed_.notify_all();
    auto done = [&] {
        for (size_t i = 0; i < slots_.size(); ++i)
            if (waiting[i] && slots_[i]->results == seen[i]) return false;
        return true;
    };
    // One deadline covers all checks together, and with nothing to wait for this returns at once.
    // The return value is not needed, as the loop below judges each slot by its own counter.
    changed_.wait_for(lock, timeout_, done);
    std::vector<Outcome> out;
    for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = *slots_[i];
        State st = s.up ? State::Up : State::Down;
        if (waiting[i] && s.results == seen[i]) {
            st = State::Timeout;
            s.timedOut = true;
            // Counted from the start of the call, not from when it gave up. With a reuse time of 5
            // s and a call at 0, a call at 4 gets Timeout at once and one at 5 waits again, unless
            // a result has come.
            s.timedOutAt = now;
        } else if (!waiting[i] && s.timedOut && s.results == seen[i]) {
            st = State::Timeout;
        }
        out.push_back({s.check.name, st, s.check.shared, st == State::Down ? s.why : std::string()});
        // For a check reporting up, down, down, up, only the first down and the last up are
        // changes.
        const bool change = s.reported ? *s.reported != st : st != State::Up;
        s.reported = st;
        // The callback runs with mu_ held, so it must not call Probe or Last, and a slow one
        // delays the workers.
        if (change && notify_) notify_(out.back());
    }
    return out;
}

std::vector<Readiness::Outcome> Readiness::Last() {
    const std::lock_guard lock(mu_);
    const auto now = now_();
    std::vector<Outcome> out;
    for (auto& sp : slots_) {
        Slot& s = *sp;
        // The old state is still what this call returns. Nothing here sets timedOut or calls
        // notify_; both happen only in Probe.
        if (!s.haveResult || now - s.at >= reuseFor_) s.wanted = true;
        State st = s.up ? State::Up : State::Down;
        if (s.timedOut) st = State::Timeout;
        out.push_back({s.check.name, st, s.check.shared, st == State::Down ? s.why : std::string()});
    }
    changed_.notify_all();
    return out;
}

std::vector<std::string> Readiness::Names() const {
    std::vector<std::string> out;
    // No lock is needed: the slots and their names stay fixed after construction.
    for (const auto& s : slots_) out.push_back(s->check.name);
    return out;
}

std::string_view StateName(Readiness::State s) {
    switch (s) {
        case Readiness::State::Up: return "up";
        case Readiness::State::Down: return "down";
        case Readiness::State::Timeout: return "timeout";
    }
    return "down";
}

ReadinessVerdict CopyVerdict(const std::vector<Readiness::Outcome>& outcomes) {
    bool degraded = false;
    for (const auto& o : outcomes) {
        if (o.state == Readiness::State::Up) continue;
        // A timeout counts as a failure like down. An own failure decides at once, even after a
        // shared one: database down gives 200 "degraded", database and schema down give 503.
        if (!o.shared) return {503, "down"};
        degraded = true;
    }
    return degraded ? ReadinessVerdict{200, "degraded"} : ReadinessVerdict{200, "up"};
}

ReadinessVerdict DependencyVerdict(const std::vector<Readiness::Outcome>& outcomes) {
    for (const auto& o : outcomes)
        if (o.state != Readiness::State::Up) return {503, "down"};
    return {200, "up"};
}

std::string ReadinessJson(const std::vector<Readiness::Outcome>& outcomes, const ReadinessVerdict& verdict) {
    json::Writer w;
    w.BeginObject().Key("status").String(verdict.word).Key("checks").BeginObject();
    for (const auto& o : outcomes) w.Key(o.name).String(StateName(o.state));
    w.EndObject();
    // Only the copy's own checks give their reason: a dependency's error may name hosts, and
    // /readyz answers whoever asks.
    bool any = false;
    for (const auto& o : outcomes) {
        if (o.shared || o.why.empty()) continue;
        // Opened at the first reason, so the key is absent when there is none. A check that timed
        // out carries no reason.
        if (!any) w.Key("reasons").BeginObject();
        any = true;
        w.Key(o.name).String(o.why);
    }
    if (any) w.EndObject();
    w.EndObject();
    return w.Take();
}

std::string ReadinessChangeLine(const Readiness::Outcome& now) {
    std::string line = "[WREN] readiness: " + now.name + " " + std::string(StateName(now.state));
    if (now.state != Readiness::State::Up)
        line += now.shared ? " (shared by every copy: this copy stays ready, degraded)" : " (this copy is not ready)";
    // Unlike the JSON answer, this line gives a shared dependency's error too.
    if (!now.why.empty()) line += ": " + now.why;
    return line;
}

}  // namespace wren::api
