/*
 * Turns clock readings, milliseconds and RFC 3339 text into seconds since 1970 plus a nanosecond
 * part, and back into text. Parsing walks the text once with a Scanner, checks the ranges of the
 * date and clock, then counts days with daysFromCivil and subtracts the offset. Instants before
 * 1970 go through floorDiv, so that the nanosecond part stays at 0 to 999999999.
 */
#include "db/model/time.hpp"

#include <fmt/format.h>

#include <chrono>

#include "util/timefmt.hpp"

namespace wren::model {
namespace {

// C++ division truncates toward zero, so an inexact negative quotient is lowered by one:
// floorDiv(-1, 1000) gives 0 - 1 = -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so a leap day falls at its very end and shifts no later
    // month.
    y -= m <= 2;
    // Taking 399 off a negative year makes the truncating division round down: -1 gives -400 / 400
    // = -1.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0: 1 April gives (153 * 1 + 2) / 5 + 0 = 31.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Shifts day 0 from 0000-03-01 to 1970-01-01, for which the sum is 4 * 146097 + 135080 -
    // 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned daysInMonth(int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// A cursor over the text that reads fixed-width decimal fields and literal characters.
struct Scanner {
    std::string_view s;
    size_t pos = 0;

    // Moves pos and sets out only once all n characters have proved to be digits; signs and spaces
    // fail.
    bool digits(size_t n, int& out) {
        if (pos + n > s.size()) return false;
        int v = 0;
        for (size_t i = 0; i < n; ++i) {
            const char c = s[pos + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        pos += n;
        out = v;
        return true;
    }
    // A b of 0 means there is no second choice.
    bool literal(char a, char b = 0) {
        if (pos >= s.size() || (s[pos] != a && (b == 0 || s[pos] != b))) return false;
        ++pos;
        return true;
    }
    bool done() const { return pos == s.size(); }
};

}  // namespace

Time Time::Now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const int64_t secs = floorDiv(ns, 1000000000);
    return Time{secs, static_cast<int32_t>(ns - secs * 1000000000)};
}

Time Time::FromUnixMillis(int64_t ms) {
    const int64_t secs = floorDiv(ms, 1000);
    // For ms = -1, secs is -1 and the rest is 999 ms, so Nanos becomes 999000000.
    return Time{secs, static_cast<int32_t>((ms - secs * 1000) * 1000000)};
}

Result<Time> ParseRfc3339(std::string_view text) {
    auto bad = [&](std::string_view why) {
        return Fail(fmt::format("cannot parse \"{}\" as an RFC 3339 time: {}", text, why));
    };
    Scanner sc{text};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!sc.digits(4, year) || !sc.literal('-') || !sc.digits(2, month) || !sc.literal('-') || !sc.digits(2, day) ||
        !sc.literal('T', 't') || !sc.digits(2, hour) || !sc.literal(':') || !sc.digits(2, minute) || !sc.literal(':') ||
        !sc.digits(2, second)) {
        return bad("want the form 2006-01-02T15:04:05Z07:00");
    }
    // Must come before the day check, which uses the month as a table index.
    if (month < 1 || month > 12) return bad("month out of range");
    if (day < 1 || static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month))) {
        return bad("day out of range");
    }
    if (hour > 23 || minute > 59 || second > 59) return bad("clock out of range");

    int32_t nanos = 0;
    if (sc.literal('.')) {
        const size_t start = sc.pos;
        int32_t scale = 100000000;
        while (!sc.done() && sc.s[sc.pos] >= '0' && sc.s[sc.pos] <= '9') {
            // The tenth digit meets a scale of 0, so further digits are read but add nothing; ".5"
            // gives 500000000.
            nanos += (sc.s[sc.pos] - '0') * scale;
            scale /= 10;
            ++sc.pos;
        }
        if (sc.pos == start) return bad("a fraction needs digits");
    }

    int offset = 0;
    if (!sc.literal('Z', 'z')) {
        // Looked at before literal() steps over the sign, which does not tell which one it met.
        const bool minus = sc.pos < text.size() && text[sc.pos] == '-';
        int oh = 0, om = 0;
        if (!sc.literal('+', '-') || !sc.digits(2, oh) || !sc.literal(':') || !sc.digits(2, om)) {
            return bad("want Z or an offset such as +08:00");
        }
        if (oh > 23 || om > 59) return bad("offset out of range");
        offset = (oh * 3600 + om * 60) * (minus ? -1 : 1);
    }
    if (!sc.done()) return bad("extra text after the time");

    const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Local time is ahead of UTC by the offset: 09:40 at +08:00 loses 28800 seconds and becomes
    // 01:40.
    return Time{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos};
}

std::string FormatRfc3339(const Time& t) { return timefmt::Rfc3339UtcNanos(t.Unix, t.Nanos); }

}  // namespace wren::model
