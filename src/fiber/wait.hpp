#pragma once
// How a fiber waits: for something that a completion handler, a timer or another fiber of
// its thread signals, up to a deadline, or until its scheduler stops. The driver's socket,
// sleeps, the free list of database clients and work beside a fiber wait through this, so
// each of them ends the same three ways; a wait written on Fiber::Prepare and Suspend
// directly must give those three ends itself.
//
//   Wait w(*fiber);
//   start([&] { done = true; w.Wake(); });        // the operation's handler
//   switch (w.Until([&] { return done; }, deadline)) { ... }
//
// The Wait lives in the waiting frame. What holds its address (a handler) must be done
// with it before that frame is left: cancel the operation and wait for its handler, as the
// driver's socket does, or unlink it, as the client free list does.
#include <chrono>

#include "fiber/fiber.hpp"

namespace wren::fiber {

class Wait {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

    enum class End {
        Woken,     // what it waited for came (it may have come before the wait began)
        TimedOut,  // the deadline passed first
        Stopped,   // the scheduler stops: this and every later wait of the fiber end at once
    };

    // A wait of `f`, which is the fiber running now.
    explicit Wait(Fiber& f) : f_(f) {}
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

    // Says that what the fiber waits for may have come. From the thread's own stack the
    // fiber runs at once, from another fiber it runs later; before the wait began, or once it
    // is over, it only marks the Wait woken.
    void Wake() {
        woken_ = true;
        const Waker w = current_;  // this Wait may be gone once the fiber has run
        w.Wake();
    }

    // Suspends until `done()` holds (checked first, and again after each wake-up), the
    // deadline passes or the scheduler stops; `done()` holding wins over the other two.
    template <class Done>
    End Until(Done done, Clock::time_point deadline = kNoDeadline) {
        for (;;) {
            if (done()) return End::Woken;
            const End e = once(deadline);
            if (e != End::Woken) return done() ? End::Woken : e;
        }
    }

    // Suspends until Wake() (called before or during the wait), the deadline or the stop.
    End Until(Clock::time_point deadline = kNoDeadline) {
        return Until([this] { return woken_; }, deadline);
    }

private:
    // One suspension, up to the deadline: Woken when it was resumed before the deadline.
    End once(Clock::time_point deadline);

    Fiber& f_;
    Waker current_;  // resumes the suspension in progress, if any
    bool woken_ = false;
};

}  // namespace wren::fiber
