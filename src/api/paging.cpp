#include "api/paging.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace wren::api {

int64_t ParsePageParam(const std::optional<std::string>& v, int64_t fallback) {
    if (!v || v->empty()) return fallback;
    std::string_view s = *v;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    // Accumulate as a negative number: its range holds the most negative value.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t acc = 0;
    bool overflow = false;
    for (const char c : s) {
        if (c < '0' || c > '9') return 0;
        const int d = c - '0';
        if (!overflow) {
            if (acc < (kMin + d) / 10) overflow = true;
            else acc = acc * 10 - d;
        }
    }
    if (overflow) return negative ? kMin : std::numeric_limits<int64_t>::max();
    if (!negative) return acc == kMin ? std::numeric_limits<int64_t>::max() : -acc;
    return acc;
}

FilterMap ParseFilter(std::string_view text) {
    FilterMap out;
    if (text.empty()) return out;
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return out;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& key = it.key();
        if (key.starts_with('$')) continue;
        const auto& v = it.value();
        if (v.is_null()) out.emplace(key, nullptr);
        else if (v.is_boolean()) out.emplace(key, v.get<bool>());
        else if (v.is_number()) {
            const double d = v.get<double>();
            // A number no double can hold makes the whole text unreadable, as in a strict decoder.
            if (!std::isfinite(d)) return {};
            out.emplace(key, d);
        } else if (v.is_string()) out.emplace(key, v.get<std::string>());
        // objects (operators) and lists are dropped
    }
    return out;
}

PageQuery UtilQueryPageSize(const http::Context& c) {
    PageQuery q;
    q.page = ParsePageParam(c.Query("page"), 1);
    q.size = ParsePageParam(c.Query("size"), 10);
    if (auto f = c.Query("query")) q.query = ParseFilter(*f);
    return q;
}

}  // namespace wren::api
