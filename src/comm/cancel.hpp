#pragma once
// Cancellation signals of the run loop: the termination signal and the connection
// epoch. Firing is once and for all; watchers look at a signal or wait on it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace wren::comm {

class CancelSignal {
public:
    void Fire() {
        std::lock_guard lk(mu_);
        fired_ = true;
        cv_.notify_all();
    }
    bool Fired() const {
        std::lock_guard lk(mu_);
        return fired_;
    }
    // True when the signal fired within `d`.
    template <class Rep, class Period>
    bool WaitFor(std::chrono::duration<Rep, Period> d) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, d, [&] { return fired_; });
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool fired_ = false;
};

using Ctx = std::shared_ptr<CancelSignal>;

inline Ctx NewCtx() { return std::make_shared<CancelSignal>(); }

// The connection epoch current now, shared with the closures that start watchers later.
class EpochCell {
public:
    Ctx Current() const {
        std::lock_guard lk(mu_);
        return current_;
    }
    // Makes a fresh epoch current and gives it.
    Ctx Renew() {
        std::lock_guard lk(mu_);
        current_ = NewCtx();
        return current_;
    }

private:
    mutable std::mutex mu_;
    Ctx current_;
};

}  // namespace wren::comm
