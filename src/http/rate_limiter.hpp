#pragma once
// A per-address write allowance for one process: each address may write `perMinute` times
// at once, then once every 60 / perMinute seconds (a token bucket, kept as the one time
// at which the address's bucket is full again).
//
// Memory is fixed at construction: a table of `capacity` addresses in sets of eight. An
// address that finds its set full takes the place of one whose bucket is already full
// again (it carries nothing), else of the one closest to full, so a flood of distinct
// addresses can loosen the limit of the addresses it pushes out but never grows the table.
// The table is sharded, each shard behind its own lock held only for the lookup.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace wren::http {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kDefaultCapacity = 65536;

    // `perMinute` > 0; `capacity` is rounded up to a whole number of sets (at least one).
    explicit RateLimiter(int64_t perMinute, size_t capacity = kDefaultCapacity);
    ~RateLimiter();
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Takes one write of `address` (an IPv4 or IPv6 text; any other text counts as one
    // unknown address) at `now`. Zero: allowed and counted. Otherwise refused, not counted,
    // and how long until a write of that address is allowed again.
    Clock::duration Take(std::string_view address, Clock::time_point now);

    // Addresses remembered whose bucket is not yet full again at `now`.
    size_t Remembered(Clock::time_point now) const;
    size_t Capacity() const;

private:
    using Key = std::array<uint8_t, 16>;
    struct Entry {
        Key key{};
        int64_t fullAt = INT64_MIN;  // nanoseconds of Clock; an empty slot is always full
    };
    static constexpr size_t kWays = 8;
    struct alignas(64) Shard {  // a cache line of its own, so locks of neighbours do not contend
        mutable std::mutex lock;
        std::vector<Entry> entries;  // setsPerShard_ x kWays
    };

    int64_t interval_;  // nanoseconds between writes once the burst is spent
    int64_t burst_;     // nanoseconds of allowance a full bucket holds (perMinute intervals)
    size_t shardMask_;
    size_t setMask_;
    uint64_t seed_;  // per process, so nobody can aim many addresses at one set
    std::unique_ptr<Shard[]> shards_;
};

// Whole seconds to tell a client in Retry-After: `wait` rounded up, at least 1.
int64_t RetryAfterSeconds(RateLimiter::Clock::duration wait);

}  // namespace wren::http
