/*
 * Turns the query string of a list request into a PageQuery, replacing unusable input by a value
 * instead of reporting an error. No range is applied here: page and size can be zero, negative or
 * at a 64-bit limit.
 */
#include "api/paging.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "conf/text.hpp"

namespace wren::api {

// The fallback covers only missing or empty text: "abc" gives 0, and "-99999999999999999999" gives
// the lowest int64_t, its side chosen by the first character.
int64_t ParsePageParam(const std::optional<std::string>& v, int64_t fallback) {
    if (!v || v->empty()) return fallback;
    const conf::ParsedInt n = conf::ParseDecimal(*v);
    switch (n.state) {
        case conf::IntText::Ok: return n.value;
        case conf::IntText::OutOfRange:
            return v->front() == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        case conf::IntText::NotInteger: break;
    }
    return 0;
}

FilterMap ParseFilter(std::string_view text) {
    FilterMap out;
    if (text.empty()) return out;
    // With exceptions off, malformed text yields a discarded value, tested next.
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
            // Integers beyond 2^53 can be rounded: 9007199254740993 is stored as 9007199254740992.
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
