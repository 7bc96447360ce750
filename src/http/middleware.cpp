/*
 * Supplies three handlers that wrap or precede the rest of a request's chain: a console access
 * log, a catch-all for exceptions, and cross-origin headers. The log and the recovery call Next
 * themselves and act once it returns or throws, so their order matters: a fault is logged as a
 * request only if the recovery sits inside the log. The cross-origin handler instead sets headers
 * and returns, or ends the request. Log text is assembled in per-thread buffers, which need no
 * lock.
 */
#include "http/middleware.hpp"

#include <charconv>
#include <chrono>
#include <ctime>

#include "http/exchange.hpp"
#include "http/url.hpp"
#include "util/console.hpp"
#include "util/redact.hpp"
#include "util/stacktrace.hpp"
#include "util/timefmt.hpp"

namespace wren::http {
namespace {

// The local time stamp, cached per thread for the current second (localtime takes a
// process-wide lock).
std::string_view stampNow() {
    // No real second equals -1 here, so the first call on a thread formats a stamp. The view
    // returned points into `cached` and holds until this thread's next call.
    thread_local time_t cachedAt = -1;
    thread_local std::string cached;
    const auto now = timefmt::Clock::now();
    const time_t secs = timefmt::Clock::to_time_t(now);
    if (secs != cachedAt) {
        cachedAt = secs;
        cached = timefmt::LocalStamp(now);
    }
    return cached;
}

// Go-like duration text with three decimals: "950ns", "12.345µs", "1.500ms", "2.000s".
void appendLatency(std::string& out, std::chrono::nanoseconds d) {
    const auto ns = d.count();
    // Room to spare: the largest 64-bit count, about 9.2e18 ns, prints as ten digits of seconds, a
    // point and three decimals.
    char buf[32];
    char* end;
    const char* unit;
    if (ns < 1000) {
        end = std::to_chars(buf, buf + sizeof buf, ns).ptr;
        unit = "ns";
    } else {
        double v;
        // Each bound picks the unit that leaves at least one whole digit: 12345 ns becomes 12.345
        // with "µs", 1500000 ns becomes 1.500 with "ms".
        if (ns < 1000000) v = static_cast<double>(ns) / 1e3, unit = "µs";
        else if (ns < 1000000000) v = static_cast<double>(ns) / 1e6, unit = "ms";
        else v = static_cast<double>(ns) / 1e9, unit = "s";
        end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3).ptr;
    }
    out.append(buf, end);
    out += unit;
}

// Right-aligned in `width` columns (display columns: "µ" is one).
void appendRight(std::string& out, std::string_view s, size_t width, size_t columns) {
    // Longer text is never cut; it pushes the rest of the line to the right.
    if (columns < width) out.append(width - columns, ' ');
    out += s;
}

std::string join(const std::vector<std::string>& items, bool canonical) {
    std::string out;
    for (const auto& i : items) {
        if (!out.empty()) out += ',';
        out += canonical ? url::CanonicalHeaderKey(i) : i;
    }
    return out;
}

}  // namespace

// Rethrowing is the way to learn the type behind an exception_ptr. `e` must not be null, as
// rethrow_exception does not allow it.
std::string FaultText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const Error& err) {
        return err.Text();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
        return "unknown fault";
    }
}

// An exception leaving Next skips everything after it, so no line is written for a fault that
// reaches this handler.
HandlerFunc AccessLog() {
    return [](Context& c) {
        const auto start = std::chrono::steady_clock::now();
        c.Next();
        const auto latency = std::chrono::steady_clock::now() - start;
        // Built by hand into a per-thread buffer: this line is written for every request.
        thread_local std::string line;
        thread_local std::string scratch;
        line.assign("[WREN] ");
        line += stampNow();
        line += " | ";
        char status[8];
        const auto sEnd = std::to_chars(status, status + sizeof status, c.ResponseStatus()).ptr;
        appendRight(line, std::string_view(status, static_cast<size_t>(sEnd - status)), 3,
                    static_cast<size_t>(sEnd - status));
        line += " | ";
        scratch.clear();
        appendLatency(scratch, latency);
        // "µ" takes two bytes in UTF-8 but one column: "12.345µs" is 9 bytes and 8 columns, so 5
        // blanks pad it to 13.
        const bool micro = scratch.ends_with("µs");
        appendRight(line, scratch, 13, scratch.size() - (micro ? 1 : 0));
        line += " | ";
        // 15 columns hold the longest dotted IPv4 address; an IPv6 one may run over.
        appendRight(line, c.ClientIP(), 15, c.ClientIP().size());
        line += " | ";
        line += c.Method();
        // Left-aligned to 7, the length of "OPTIONS" and "CONNECT".
        if (c.Method().size() < 7) line.append(7 - c.Method().size(), ' ');
        line += " \"";
        url::AppendLogSafe(line, c.Path());
        if (!c.RawQuery().empty()) {
            line += '?';
            // As sent (the parser admits no control characters there), but never a token.
            redact::AppendQueryMasked(line, c.RawQuery());
        }
        line += "\"\n";
        WriteLogLines(line);
    };
}

// The exception ends here, so steps before this one see an ordinary return and can log or measure
// the answer.
HandlerFunc Recovery() {
    return [](Context& c) {
        try {
            c.Next();
        } catch (...) {
            const std::string what = FaultText(std::current_exception());
            std::string path;
            url::AppendLogSafe(path, c.Path());
            console::WriteErr(fmt::format("[Recovery] {} fault recovered: {} {}\n{}\n{}", stampNow(), c.Method(), path,
                                          what, stacktrace::Current()));
            // Once a response is written its status can no longer be replaced; the fault is then
            // only reported. Either way Abort follows, so later handlers do not run.
            if (!c.Written()) {
                c.Write(500, "", "");
            }
            c.Abort();
        }
    };
}

// The lists are joined once, at setup, and captured by copy, so `config` need not outlive this
// call.
HandlerFunc Cors(const CorsConfig& config) {
    const std::string methods = join(config.allowMethods, false);
    const std::string headers = join(config.allowHeaders, true);
    const std::string expose = join(config.exposeHeaders, true);
    // Zero or a negative age leaves the header out, and the browser applies its own default.
    const std::string maxAge = config.maxAgeSeconds > 0 ? std::to_string(config.maxAgeSeconds) : "";
    return [=](Context& c) {
        const std::string_view origin = c.Header("Origin");
        if (origin.empty()) return;
        const std::string_view host = c.Host();
        const auto sameHost = [&](std::string_view scheme) {
            return origin.size() == scheme.size() + host.size() && origin.substr(0, scheme.size()) == scheme &&
                   origin.substr(scheme.size()) == host;
        };
        if (sameHost("http://") || sameHost("https://")) return;
        // Method and foreign origin alone make a preflight here, so an OPTIONS route behind this
        // handler does not see such requests.
        if (c.Method() == "OPTIONS") {
            if (!methods.empty()) c.SetHeader("Access-Control-Allow-Methods", methods);
            if (!headers.empty()) c.SetHeader("Access-Control-Allow-Headers", headers);
            if (!maxAge.empty()) c.SetHeader("Access-Control-Max-Age", maxAge);
            c.SetHeader("Access-Control-Allow-Origin", "*");
            c.AbortWithStatus(204);
            return;
        }
        if (!expose.empty()) c.SetHeader("Access-Control-Expose-Headers", expose);
        // Set before the later handlers run, so the header is in place when they write their
        // answer.
        c.SetHeader("Access-Control-Allow-Origin", "*");
    };
}

}  // namespace wren::http
