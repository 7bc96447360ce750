#pragma once
// When a lease that another process holds may be taken over: the one rule of every lease
// kept in the database (the migrations' lock, the scheduler's), pure so that it is tested
// without a database.
#include <chrono>

namespace wren::lease {

// What a copy that finds the lease taken does next.
enum class Step {
    Wait,      // the holder is alive: look again after a pause
    TakeOver,  // the holder stopped renewing: remove its lease and take it
    GiveUp,    // the wait is over and the holder is still alive
};

// What is known of a lease held by someone else when deciding.
struct View {
    std::chrono::system_clock::time_point now;         // this machine's wall clock
    std::chrono::system_clock::time_point renewedAt;   // the holder's last renewal, as written
    std::chrono::steady_clock::duration unchangedFor;  // how long this copy has seen that renewal time unchanged
    std::chrono::seconds lease;
    bool pastDeadline = false;  // the wait bound has passed
};

// A lease is over once its renewal time is a lease old, or once this copy has watched it
// stand still that long (which holds even when the holder's clock runs ahead of ours).
// An abandoned lease is taken over even after the wait bound.
inline Step Decide(const View& v) {
    if (v.now - v.renewedAt >= v.lease || v.unchangedFor >= v.lease) return Step::TakeOver;
    return v.pastDeadline ? Step::GiveUp : Step::Wait;
}

}  // namespace wren::lease
