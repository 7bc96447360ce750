/*
 * Splits the setting into entries, an entry into directory and URL, and the URL into what the
 * driver gets and what the runner keeps, then turns the runner's pairs into typed options. The
 * order matters: SplitRunnerOptions percent-decodes keys and values, and ReadOptions compares them
 * as they come, so it must be given decoded pairs. The functions share no state, and malformed
 * input comes back as an empty optional or an error.
 */
#include "migrate/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/redact.hpp"

namespace wren::migrate {
namespace {

// Scans left to right without overlap and always returns at least one part: "a&&" gives "a" and
// "", and an empty text gives one empty part. The parts are views into `text`, so its characters
// must outlive them.
std::vector<std::string_view> splitAll(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> parts;
    for (size_t at; (at = text.find(sep)) != std::string_view::npos; text.remove_prefix(at + sep.size())) {
        parts.push_back(text.substr(0, at));
    }
    parts.push_back(text);
    return parts;
}

// Percent escapes decoded; a malformed escape stays as written.
std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" becomes "A", while "%4" at the end and "%zz"
        // are copied character by character.
        if (text[i] == '%' && i + 2 < text.size() && ascii::HexValue(text[i + 1]) >= 0 &&
            ascii::HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(ascii::HexValue(text[i + 1]) * 16 + ascii::HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Only these exact spellings count, so "yes" or "tRUE" is an error rather than a silent false.
Result<bool> parseTruth(const std::string& key, const std::string& value) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (value == t) return true;
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (value == f) return false;
    }
    return Fail(fmt::format("parsing {} \"{}\": not a truth value", key, value));
}

// Seconds as a decimal integer; zero or less keeps the default.
Status parseSeconds(const std::string& key, const std::string& value, std::chrono::seconds& into) {
    std::string_view digits = value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Requiring the parse to reach the end rejects "15s", and a number too large for 64 bits fails
    // through `ec`. On failure `into` keeps its value.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return Fail(fmt::format("parsing {} \"{}\": not a decimal integer", key, value));
    }
    // Deadlines are a clock reading plus this: a century is as good as forever and cannot overflow.
    constexpr int64_t kLongest = int64_t{100} * 365 * 24 * 3600;
    // The cap is 3,153,600,000 seconds; "0" and "-5" parse but leave the default already in
    // `into`.
    if (n > 0) into = std::chrono::seconds(std::min(n, kLongest));
    return {};
}

constexpr std::string_view kInterval = "x-advisory-lock-timeout-interval";
constexpr std::string_view kIntervalMisspelt = "x-advisory-lock-timout-interval";

}  // namespace

std::vector<std::string> SplitEntries(std::string_view value) {
    std::vector<std::string> entries;
    for (std::string_view e : splitAll(value, "&&")) entries.emplace_back(e);
    return entries;
}

std::optional<Entry> ParseEntry(std::string_view entry) {
    const auto parts = splitAll(entry, "==");
    // "a==b==c" gives three parts and is refused, so a URL containing "==" cannot be written in an
    // entry. "a==" passes with an empty URL.
    if (parts.size() != 2) return std::nullopt;
    return Entry{std::string(parts[0]), std::string(parts[1])};
}

std::string Printable(std::string_view entry) {
    const auto e = ParseEntry(entry);
    // Text that is not an entry may still hold a URL with a password, so the whole of it goes
    // through the mask.
    if (!e) return redact::MaskUrlPassword(entry);
    return e->dir + "==" + redact::MaskUrlPassword(e->url);
}

// Example: "db?x-a=1&&w=2" gives the URL "db?w=2" and the pair ("x-a", "1"). Pairs that stay are
// copied undecoded, so the driver sees its own escapes as written.
SplitUrl SplitRunnerOptions(std::string_view url) {
    SplitUrl out;
    const size_t q = url.find('?');
    if (q == std::string_view::npos) {
        out.url = url;
        return out;
    }
    std::string kept;
    for (std::string_view pair : splitAll(url.substr(q + 1), "&")) {
        const std::string_view key = pair.substr(0, pair.find('='));
        // The prefix is tested before decoding: a key whose "x-" is itself percent-escaped stays
        // in the URL.
        if (key.starts_with("x-")) {
            const size_t eq = pair.find('=');
            out.runnerOptions.emplace_back(unescape(key),
                                           eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1)));
            continue;
        }
        if (pair.empty()) continue;
        if (!kept.empty()) kept += '&';
        kept += pair;
    }
    out.url = std::string(url.substr(0, q));
    // When no pair is left the "?" goes too.
    if (!kept.empty()) out.url += "?" + kept;
    return out;
}

Result<Options> ReadOptions(const std::vector<std::pair<std::string, std::string>>& given) {
    // The first non-empty value of a key counts; an empty one is as good as absent.
    auto valueOf = [&](std::string_view key) -> const std::string* {
        // The pointer returned refers into `given`, which stays unchanged while the options are
        // read.
        for (const auto& [k, v] : given) {
            if (k == key && !v.empty()) return &v;
        }
        return nullptr;
    };
    Options o;
    if (const auto* v = valueOf("x-migrations-collection")) o.migrationsCollection = *v;
    if (const auto* v = valueOf("x-advisory-lock-collection")) o.lockCollection = *v;
    if (const auto* v = valueOf("x-transaction-mode")) {
        auto b = parseTruth("x-transaction-mode", *v);
        if (!b) return Fail(b.error());
        o.transactionMode = *b;
    }
    if (const auto* v = valueOf("x-advisory-locking")) {
        auto b = parseTruth("x-advisory-locking", *v);
        if (!b) return Fail(b.error());
        o.locking = *b;
    }
    if (const auto* v = valueOf("x-ready-when-dirty")) {
        auto b = parseTruth("x-ready-when-dirty", *v);
        if (!b) return Fail(b.error());
        o.readyWhenDirty = *b;
    }
    if (const auto* v = valueOf("x-advisory-lock-timeout")) {
        if (auto st = parseSeconds("x-advisory-lock-timeout", *v, o.lockTimeout); !st) return Fail(st.error());
    }
    if (const auto* v = valueOf("x-advisory-lock-lease")) {
        if (auto st = parseSeconds("x-advisory-lock-lease", *v, o.lease); !st) return Fail(st.error());
    }
    if (const auto* v = valueOf("x-migrate-wait-timeout")) {
        if (auto st = parseSeconds("x-migrate-wait-timeout", *v, o.waitTimeout); !st) return Fail(st.error());
    }
    const auto* interval = valueOf(kInterval);
    const auto* misspelt = valueOf(kIntervalMisspelt);
    // Two non-empty spellings are refused even if their values agree; if one is empty, the other
    // is used.
    if (interval && misspelt) {
        return Fail(fmt::format("both {} and {} were specified", kInterval, kIntervalMisspelt));
    }
    if (interval || misspelt) {
        // The error names the spelling the operator wrote.
        const std::string key(interval ? kInterval : kIntervalMisspelt);
        if (auto st = parseSeconds(key, interval ? *interval : *misspelt, o.lockInterval); !st) return Fail(st.error());
    }
    return o;
}

}  // namespace wren::migrate
