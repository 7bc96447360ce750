#pragma once
// The slowest pace a request body may keep: at least a minimum of bytes per second on
// average over each window in turn, from the body's first byte on. A client that trickles
// a byte just inside every idle time-out meets the idle rule for ever; this one ends it
// after a window. Counting costs an addition per read; the deadline sweep asks once a
// second, so no timer is armed per byte or per body.
#include <chrono>
#include <cstdint>

namespace wren::http {

// True when `bytes` over `elapsed` is below `minBytesPerSecond` (0: no minimum).
constexpr bool BelowBodyRate(uint64_t bytes, std::chrono::nanoseconds elapsed, uint64_t minBytesPerSecond) {
    if (minBytesPerSecond == 0 || elapsed.count() <= 0) return false;
    // bytes / seconds < min, without division; in doubles, as the products may pass 64 bits.
    return static_cast<double>(bytes) * 1e9 <
           static_cast<double>(minBytesPerSecond) * static_cast<double>(elapsed.count());
}

// One body's windows. Start when the body begins, Add what arrives, Stop when it is whole;
// TooSlow at each sweep.
class BodyRate {
public:
    using Clock = std::chrono::steady_clock;

    BodyRate(uint64_t minBytesPerSecond, std::chrono::seconds window) : min_(minBytesPerSecond), window_(window) {}

    void Start(Clock::time_point now) {
        on_ = min_ > 0 && window_.count() > 0;
        windowStart_ = now;
        bytes_ = 0;
    }
    void Add(uint64_t n) { bytes_ += n; }
    void Stop() { on_ = false; }

    // After a window has run: true when it fell below the minimum; a window that met it
    // starts the next one, so an early burst buys no credit for a later trickle.
    bool TooSlow(Clock::time_point now) {
        if (!on_ || now - windowStart_ < window_) return false;
        if (BelowBodyRate(bytes_, now - windowStart_, min_)) return true;
        windowStart_ = now;
        bytes_ = 0;
        return false;
    }

private:
    uint64_t min_;
    std::chrono::seconds window_;
    bool on_ = false;
    Clock::time_point windowStart_{};
    uint64_t bytes_ = 0;
};

}  // namespace wren::http
