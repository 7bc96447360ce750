#pragma once
// An instant with nanosecond resolution; the zero value is 0001-01-01T00:00:00Z,
// the "no time" of the records (never stored, written as that text).
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace wren::model {

struct Time {
    static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

    int64_t Unix = kZeroUnix;  // seconds since 1970-01-01 UTC
    int32_t Nanos = 0;         // 0 to 999999999, added to Unix

    bool IsZero() const { return Unix == kZeroUnix && Nanos == 0; }
    // Milliseconds since the epoch, finer parts dropped (rounded toward the past).
    int64_t UnixMillis() const { return Unix * 1000 + Nanos / 1000000; }

    static Time Now();
    static Time FromUnixMillis(int64_t ms);

    friend bool operator==(const Time&, const Time&) = default;
};

// RFC 3339, "2023-09-20T09:40:33.123456789+08:00": any fraction length (digits past the
// ninth dropped), "Z" or a numeric offset, which is honoured.
Result<Time> ParseRfc3339(std::string_view text);

// RFC 3339 in UTC with the fraction trimmed; the zero time as 0001-01-01T00:00:00Z.
std::string FormatRfc3339(const Time& t);

}  // namespace wren::model
