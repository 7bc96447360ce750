/*
 * Converts between Unix seconds and HTTP date text, always in UTC. Parsing tries three layouts in
 * turn by length and fixed separators, then hands the numbers to one shared conversion; text that
 * fits none gives nullopt. The weekday in the input is not compared with the date.
 */
#include "http/httpdate.hpp"

#include <ctime>

namespace wren::http {
namespace {
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int monthIndex(std::string_view m) {
    for (int i = 0; i < 12; ++i)
        if (m == kMonths[i]) return i;
    return -1;
}

// Digits only, so signs and blanks fail. There is no overflow check: callers pass at most four
// characters.
bool num(std::string_view s, int& out) {
    if (s.empty()) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// "15:04:05"
bool clock(std::string_view s, int& h, int& m, int& sec) {
    // The size test comes first, so the fixed indexes stay in range. Second 60 is let through for
    // leap seconds.
    return s.size() == 8 && s[2] == ':' && s[5] == ':' && num(s.substr(0, 2), h) && num(s.substr(3, 2), m) &&
           num(s.substr(6, 2), sec) && h < 24 && m < 60 && sec < 61;
}

std::optional<int64_t> toUnix(int year, int mon, int day, int h, int m, int s) {
    // An unknown month name arrives here as -1 from monthIndex.
    if (mon < 0 || day < 1 || day > 31) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // timegm reads the fields as UTC whatever the local zone, and carries second 60 over: 23:59:60
    // becomes 00:00:00 of the next day.
    return static_cast<int64_t>(timegm(&tm));
}
}  // namespace

std::string FormatHttpDate(int64_t unixSeconds) {
    const time_t t = static_cast<time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    const int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
}

std::optional<int64_t> ParseHttpDate(std::string_view s) {
    int d = 0, y = 0, h = 0, m = 0, sec = 0;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (s.size() == 29 && s[3] == ',' && s.substr(25) == " GMT" && num(s.substr(5, 2), d) && num(s.substr(12, 4), y) &&
        clock(s.substr(17, 8), h, m, sec))
        return toUnix(y, monthIndex(s.substr(8, 3)), d, h, m, sec);
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    const size_t comma = s.find(", ");
    // After the comma come 24 characters, so `r` holds exactly 22 and its fixed offsets are valid
    // whatever the weekday's length. Two-digit years split at 70: 94 gives 1994, 69 gives 2069.
    if (comma != std::string_view::npos && s.size() == comma + 24 && s.substr(s.size() - 4) == " GMT") {
        const std::string_view r = s.substr(comma + 2);
        if (r[2] == '-' && r[6] == '-' && num(r.substr(0, 2), d) && num(r.substr(7, 2), y) &&
            clock(r.substr(10, 8), h, m, sec))
            return toUnix(y < 70 ? 2000 + y : 1900 + y, monthIndex(r.substr(3, 3)), d, h, m, sec);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (s.size() == 24 && s[3] == ' ' && s[7] == ' ') {
        // A one-digit day is padded with a blank, which num would refuse.
        const std::string_view dd = s[8] == ' ' ? s.substr(9, 1) : s.substr(8, 2);
        if (num(dd, d) && clock(s.substr(11, 8), h, m, sec) && num(s.substr(20, 4), y))
            return toUnix(y, monthIndex(s.substr(4, 3)), d, h, m, sec);
    }
    return std::nullopt;
}

// The view points into this thread's cache: a later call on the same thread may overwrite it, so
// copy it to keep it.
std::string_view HttpDateNow() {
    thread_local time_t cachedAt = -1;
    thread_local std::string cached;
    const time_t now = std::time(nullptr);
    if (now != cachedAt) {
        cachedAt = now;
        cached = FormatHttpDate(now);
    }
    return cached;
}

}  // namespace wren::http
