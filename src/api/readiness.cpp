#include "api/readiness.hpp"

#include <thread>

namespace wren::api {

struct Readiness::Slot {
    ReadinessCheck check;
    bool wanted = false;  // a caller waits for a fresh result
    bool haveResult = false;
    bool up = false;
    Clock::time_point at{};  // when the last result came
    uint64_t results = 0;    // counts results, so a caller sees a new one arrive
    bool timedOut = false;   // the last caller gave up waiting and no result has come since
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
    for (auto& s : slots_) s->thread = std::thread([this, &slot = *s] { run(slot); });
}

Readiness::~Readiness() {
    {
        const std::lock_guard lock(mu_);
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
        lock.unlock();
        const bool up = static_cast<bool>(slot.check.probe());
        lock.lock();
        slot.wanted = false;
        slot.haveResult = true;
        slot.up = up;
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
    changed_.wait_for(lock, timeout_, done);
    std::vector<Outcome> out;
    for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = *slots_[i];
        State st = s.up ? State::Up : State::Down;
        if (waiting[i] && s.results == seen[i]) {
            st = State::Timeout;
            s.timedOut = true;
            s.timedOutAt = now;
        } else if (!waiting[i] && s.timedOut && s.results == seen[i]) {
            st = State::Timeout;
        }
        out.push_back({s.check.name, st});
    }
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

}  // namespace wren::api
