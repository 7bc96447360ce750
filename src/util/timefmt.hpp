#pragma once
#include <chrono>
#include <string>

namespace wren::timefmt {

using Clock = std::chrono::system_clock;

// Local time as "2023-09-20 01:40:33": the stamp of console lines and log records.
std::string LocalStamp(Clock::time_point t = Clock::now());

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped;
// the zero time (year 1) is "0001-01-01T00:00:00Z". `nanos` counts from the Unix epoch.
std::string Rfc3339UtcNanos(int64_t unixSeconds, int32_t nanos);

// RFC 3339 in the process's local zone at millisecond precision, trailing zeros of the
// fraction dropped, offset written as +hh:mm (Z when the zone is UTC).
std::string Rfc3339LocalMillis(int64_t unixMillis);
// The same, appended to `out` (no intermediate string: lists write many of these).
void AppendRfc3339LocalMillis(std::string& out, int64_t unixMillis);

}  // namespace wren::timefmt
