/*
 * Turns values into compact JSON text and parsed JSON back into values, reporting parse errors as
 * a Result instead of an exception. Encoding appends to the caller's string, and appendAny walks
 * nested arrays and objects recursively, so text written before a failure stays in that string.
 * Decoding checks the kind of the value first and assigns only on a match; null counts as success
 * and changes nothing.
 */
#include "comm/json_codec.hpp"

#include <cmath>
#include <limits>

namespace wren::comm {
namespace {

// The decoder's own message without its "[json.exception.…] " tag.
std::string parseMessage(const std::exception& e) {
    std::string_view m = e.what();
    if (m.starts_with('[')) {
        if (auto close = m.find("] "); close != std::string_view::npos) m.remove_prefix(close + 2);
    }
    return "invalid JSON: " + std::string(m);
}

Status appendAny(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: out += "null"; return {};
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
        // Signed and unsigned numbers are kept apart: 18446744073709551615 fits uint64_t but not
        // int64_t.
        case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return {};
        case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return {};
        case Json::value_t::number_float: return AppendJson(out, v.get<double>());
        case Json::value_t::string: return AppendJson(out, v.get_ref<const std::string&>());
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                // The first failing item ends the walk, so a NaN deep inside fails the whole
                // value.
                if (auto st = appendAny(out, item); !st) return st;
            }
            out += ']';
            return {};
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ',';
                first = false;
                json::AppendString(out, key);
                out += ':';
                if (auto st = appendAny(out, item); !st) return st;
            }
            out += '}';
            return {};
        }
        case Json::value_t::binary: return Fail("json: unsupported type: binary");
    }
    return Fail("json: unsupported value");
}

}  // namespace

Status AppendJson(std::string& out, std::string_view s) {
    json::AppendString(out, s);
    return {};
}

Status AppendJson(std::string& out, double v) {
    // Tested before anything is appended, so a refused number leaves `out` untouched.
    if (std::isnan(v) || std::isinf(v)) {
        return Fail("json: unsupported value: " + std::string(std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
    }
    json::AppendDouble(out, v);
    return {};
}

Status AppendJson(std::string& out, const Json& v) { return appendAny(out, v); }

std::string JsonValue::Text() const {
    if (!enc_) return enc_.error().Text();
    // A stored "ab" with its quotes is parsed to give ab, escapes resolved, while 12 comes back as
    // it stands. Text that starts with a quote but does not parse is returned unchanged.
    if (enc_->starts_with('"')) {
        if (auto j = ParseJson(*enc_); j && j->is_string()) return j->get<std::string>();
    }
    return *enc_;
}

Result<Json> ParseJson(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        return Fail(parseMessage(e));
    }
}

namespace detail {

// Folds only the ASCII letters A to Z, so "Subject" equals "SUBJECT" and other bytes must match
// exactly. The size test keeps b[i] in range.
bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

Error TypeError(const Json& j, std::string_view into) {
    return Error("cannot decode JSON " + std::string(j.is_number() ? "number" : j.type_name()) + " into " +
                 std::string(into));
}

}  // namespace detail

Status DecodeJson(const Json& j, std::string& out) {
    if (j.is_null()) return {};
    if (!j.is_string()) return Fail(detail::TypeError(j, "a text"));
    out = j.get<std::string>();
    return {};
}

Status DecodeJson(const Json& j, double& out) {
    if (j.is_null()) return {};
    // Integers count as numbers too: 3 decodes as 3.0.
    if (!j.is_number()) return Fail(detail::TypeError(j, "a number"));
    out = j.get<double>();
    return {};
}

Status DecodeJson(const Json& j, bool& out) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return Fail(detail::TypeError(j, "a boolean"));
    out = j.get<bool>();
    return {};
}

// Only integer literals in range: 2.5, 1e3 and numbers beyond 64 bits are refused.
Status DecodeJson(const Json& j, int64_t& out) {
    if (j.is_null()) return {};
    // is_number_integer() is also true for unsigned values, so those are left to the next branch.
    if (j.is_number_integer() && !j.is_number_unsigned()) {
        out = j.get<int64_t>();
        return {};
    }
    // The parser stores non-negative literals as unsigned, so an ordinary 5 arrives here.
    // 9223372036854775807 still passes; 9223372036854775808 does not fit and is refused.
    if (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(j.get<uint64_t>());
        return {};
    }
    return Fail(detail::TypeError(j, "a 64-bit integer"));
}

Status DecodeJson(const Json& j, Duration& out) {
    // Starts from the present count, so a null, which leaves n alone, writes back the same
    // duration.
    int64_t n = out.count();
    if (auto st = DecodeJson(j, n); !st) return st;
    out = Duration(n);
    return {};
}

}  // namespace wren::comm
