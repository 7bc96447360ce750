/*
 * Renders instants as text, either as RFC 3339 with a trimmed fraction or as a plain local stamp.
 * The RFC 3339 functions share appendDateTime, which splits seconds since 1970 into days and time
 * of day and has civilFromDays work out the date. It knows no zone, so the local variant adds the
 * offset beforehand. LocalStamp leaves its calendar work to localtime_r.
 */
#include "util/timefmt.hpp"

#include <fmt/format.h>

#include <ctime>

namespace wren::timefmt {
namespace {

struct Civil {
    int64_t year;
    unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date; valid far outside time_t's range.
Civil civilFromDays(int64_t z) {
    // Counts from 0000-03-01 instead, so that a leap day falls at the end of its year. Day 0
    // becomes 719468: era 4, day 135080 of it, year 369 of the era, day 306 of that year, month 10
    // counted from March. That is 1 January, so the year 1969 is raised to 1970.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

// Rounds down where plain division rounds toward zero: second -1 falls on day -1 with 86399
// seconds left, and prints as 1969-12-31T23:59:59.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// `v` must be below 100 to give two digits.
void put2(char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
}

void appendDateTime(std::string& out, int64_t secs) {
    const int64_t days = floorDiv(secs, 86400);
    const auto rem = static_cast<unsigned>(secs - days * 86400);
    const Civil c = civilFromDays(days);
    if (c.year < 0 || c.year > 9999) {  // outside RFC 3339's four digits: the plain form
        fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                       rem / 3600, rem / 60 % 60, rem % 60);
        return;
    }
    char b[19] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', 'T', '0', '0', ':', '0', '0', ':', '0', '0'};
    const auto y = static_cast<unsigned>(c.year);
    put2(b, y / 100);
    put2(b + 2, y % 100);
    put2(b + 5, c.month);
    put2(b + 8, c.day);
    put2(b + 11, rem / 3600);
    put2(b + 14, rem / 60 % 60);
    put2(b + 17, rem % 60);
    out.append(b, sizeof b);
}

// True when the process's zone is UTC for every instant, so no zone lookup is needed.
bool zoneIsUtc() {
    // Worked out once per process, so a later change of TZ goes unnoticed here.
    static const bool utc = [] {
        tzset();
        if (timezone != 0 || daylight != 0) return false;
        const std::string_view name = tzname[0] ? tzname[0] : "";
        return name == "UTC" || name == "GMT";
    }();
    return utc;
}

// ".123" style fraction of `digits` width with trailing zeros dropped; nothing when zero.
void appendFraction(std::string& out, int64_t value, int digits) {
    // Without this, the trimming would take every digit and leave a bare dot.
    if (value == 0) return;
    std::string frac = fmt::format("{:0{}}", value, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
}

}  // namespace

std::string LocalStamp(Clock::time_point t) {
    std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::string Rfc3339UtcNanos(int64_t unixSeconds, int32_t nanos) {
    std::string out;
    appendDateTime(out, unixSeconds);
    appendFraction(out, nanos, 9);
    out += 'Z';
    return out;
}

void AppendRfc3339LocalMillis(std::string& out, int64_t unixMillis) {
    const int64_t secs = floorDiv(unixMillis, 1000);
    // From the remainder: secs * 1000 overflows near the ends of the range.
    const auto millis = static_cast<unsigned>((unixMillis % 1000 + 1000) % 1000);
    // Stays zero when the lookup fails, and the time is then written as UTC with 'Z'.
    long offset = 0;
    if (!zoneIsUtc()) {
        std::time_t tt = static_cast<std::time_t>(secs);
        std::tm tm{};
        if (localtime_r(&tt, &tm) != nullptr) offset = tm.tm_gmtoff;
    }
    appendDateTime(out, secs + offset);
    if (millis != 0) {
        char f[4] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                     static_cast<char>('0' + millis % 10)};
        // The trimming stops before the dot because a non-zero `millis` has a non-zero digit: 120
        // gives ".12".
        size_t n = 4;
        while (f[n - 1] == '0') --n;
        out.append(f, n);
    }
    if (offset == 0) {
        out += 'Z';
        return;
    }
    // The sign is written apart, so the digits come from the magnitude: -12600 gives "-03:30".
    const auto a = static_cast<unsigned>(offset < 0 ? -offset : offset);
    char z[6] = {offset < 0 ? '-' : '+', '0', '0', ':', '0', '0'};
    put2(z + 1, a / 3600);
    put2(z + 4, a / 60 % 60);
    out.append(z, sizeof z);
}

std::string Rfc3339LocalMillis(int64_t unixMillis) {
    std::string out;
    AppendRfc3339LocalMillis(out, unixMillis);
    return out;
}

}  // namespace wren::timefmt
