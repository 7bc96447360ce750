/*
 * Limits requests per address with one timestamp each, fullAt, the moment its bucket will be full
 * again. Take hashes the address to a shard and a set of kWays entries, finds or replaces an entry
 * under the shard's lock, and either moves fullAt forward or returns the time to wait. The tables
 * are sized once in the constructor, so memory does not grow with the number of addresses.
 */
#include "http/rate_limiter.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "util/crypto.hpp"

namespace wren::http {
namespace {

constexpr int64_t kMinuteNs = 60'000'000'000;
constexpr size_t kMaxShards = 64;

uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

int64_t nanos(RateLimiter::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

RateLimiter::RateLimiter(int64_t perMinute, size_t capacity) {
    // At least 1 avoids a division by zero, and the upper bound keeps the interval at 1 ns or
    // more.
    const int64_t n = std::clamp<int64_t>(perMinute, 1, kMinuteNs);
    interval_ = kMinuteNs / n;
    // A multiple of the rounded interval, so exactly n requests fit: 7 per minute gives 8571428571
    // ns and a burst of 59999999997 ns.
    burst_ = interval_ * n;
    const size_t sets = std::bit_ceil(std::max<size_t>(1, (capacity + kWays - 1) / kWays));
    // Both are powers of two, so the division is exact and the masks work: 1024 sets make 64
    // shards of 16.
    const size_t shards = std::min(kMaxShards, sets);
    shardMask_ = shards - 1;
    setMask_ = sets / shards - 1;
    const std::string seed = crypto::RandomBytes(sizeof seed_);
    std::memcpy(&seed_, seed.data(), sizeof seed_);
    shards_ = std::make_unique<Shard[]>(shards);
    for (size_t i = 0; i < shards; ++i) shards_[i].entries.resize((setMask_ + 1) * kWays);
}

RateLimiter::~RateLimiter() = default;

RateLimiter::Clock::duration RateLimiter::Take(std::string_view address, Clock::time_point when) {
    // The address in 16 bytes: IPv4 as its mapped IPv6 form, anything unreadable as zeros.
    Key key{};
    char text[INET6_ADDRSTRLEN];
    if (!address.empty() && address.size() < sizeof text) {
        std::memcpy(text, address.data(), address.size());
        text[address.size()] = '\0';
        if (::inet_pton(AF_INET, text, key.data() + 12) == 1) {
            key[10] = key[11] = 0xff;
        } else if (::inet_pton(AF_INET6, text, key.data()) != 1) {
            key = {};
        }
    }
    uint64_t words[2];
    std::memcpy(words, key.data(), sizeof words);
    const uint64_t h = mix(mix(words[0] ^ seed_) ^ words[1]);
    Shard& shard = shards_[h & shardMask_];
    // Bits from 16 up, because the low bits are the same for the whole shard.
    Entry* set = shard.entries.data() + ((h >> 16) & setMask_) * kWays;

    const int64_t now = nanos(when);
    std::lock_guard guard(shard.lock);
    Entry* slot = nullptr;
    for (size_t i = 0; i < kWays; ++i) {
        if (set[i].key == key) {
            slot = &set[i];
            break;
        }
    }
    if (!slot) {
        // The one closest to a full bucket goes; one already full carries nothing.
        slot = std::min_element(set, set + kWays, [](const Entry& a, const Entry& b) { return a.fullAt < b.fullAt; });
        slot->key = key;
        // Lets max below pick now, so a new address starts with a full bucket.
        slot->fullAt = INT64_MIN;
    }
    const int64_t next = std::max(slot->fullAt, now) + interval_;
    // At 60 per minute, 60 calls at one instant pass and the 61st gets 1 s. A refusal leaves
    // fullAt alone, so retrying does not lengthen the wait.
    if (next - now > burst_) return std::chrono::nanoseconds(next - burst_ - now);
    slot->fullAt = next;
    return Clock::duration::zero();
}

size_t RateLimiter::Remembered(Clock::time_point when) const {
    const int64_t now = nanos(when);
    size_t n = 0;
    for (size_t s = 0; s <= shardMask_; ++s) {
        // One shard is locked at a time, so under concurrent calls the sum is not a single
        // snapshot.
        std::lock_guard guard(shards_[s].lock);
        for (const Entry& e : shards_[s].entries) n += e.fullAt > now ? 1 : 0;
    }
    return n;
}

size_t RateLimiter::Capacity() const { return (shardMask_ + 1) * (setMask_ + 1) * kWays; }

int64_t RetryAfterSeconds(RateLimiter::Clock::duration wait) {
    // Rounded up so that a client does not return early: 1.2 s gives 2, and zero still gives 1.
    const auto s = std::chrono::ceil<std::chrono::seconds>(wait).count();
    return std::max<int64_t>(1, s);
}

}  // namespace wren::http
