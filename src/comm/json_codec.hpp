#pragma once
// JSON forms of the values the bus carries. Records write their fields under their
// own names, compact, in declared order; decoding matches keys without regard to
// letter case, ignores unknown keys and leaves missing fields as they were.
//   Records list their fields once:  template <JsonRecordOf<R> S> auto JsonFields(S& r)
//   and get AppendJson and DecodeJson from that list.
#include <nlohmann/json.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "util/error.hpp"
#include "util/json.hpp"

namespace wren::comm {

using Json = nlohmann::json;
using Duration = std::chrono::nanoseconds;

// ---- encoding ----

Status AppendJson(std::string& out, std::string_view s);
inline Status AppendJson(std::string& out, const std::string& s) { return AppendJson(out, std::string_view(s)); }
inline Status AppendJson(std::string& out, const char* s) { return AppendJson(out, std::string_view(s)); }
// Like every JSON encoder: NaN and the infinities have no form and fail.
Status AppendJson(std::string& out, double v);
// Any value: objects with their keys in sorted order.
Status AppendJson(std::string& out, const Json& v);
// Durations as whole nanoseconds.
inline Status AppendJson(std::string& out, Duration d) { return AppendJson(out, Json(d.count())); }
inline Status AppendJson(std::string& out, std::nullptr_t) {
    out += "null";
    return {};
}

// clang-format 14 misreads a requires clause.
// clang-format off
template <class T>
    requires std::integral<T>
Status AppendJson(std::string& out, T v) {
    // clang-format on
    if constexpr (std::same_as<T, bool>) out += v ? "true" : "false";
    else if constexpr (std::is_signed_v<T>) out += std::to_string(static_cast<int64_t>(v));
    else out += std::to_string(static_cast<uint64_t>(v));
    return {};
}

template <class T>
concept JsonEncodable = requires(std::string& out, const T& v) {
    { AppendJson(out, v) } -> std::same_as<Status>;
};

template <JsonEncodable T>
Status AppendJson(std::string& out, const std::optional<T>& v) {
    return v ? AppendJson(out, *v) : AppendJson(out, nullptr);
}

template <JsonEncodable T>
Result<std::string> EncodeJson(const T& v) {
    std::string out;
    if (auto st = AppendJson(out, v); !st) return Fail(st.error());
    return out;
}

// A value of any type, kept as its JSON encoding (or the error of encoding it).
class JsonValue {
public:
    // clang-format 14 misreads a requires clause.
    // clang-format off
    template <class T>
        requires(!std::same_as<std::remove_cvref_t<T>, JsonValue> && JsonEncodable<std::remove_cvref_t<T>>)
    JsonValue(const T& v) : enc_(EncodeJson(v)) {}  // NOLINT: any value converts
    // clang-format on
    static JsonValue Raw(std::string json) { return JsonValue(Result<std::string>(std::move(json))); }

    const Result<std::string>& Encoded() const { return enc_; }
    // The printer's form of the value: a text as it is, anything else as its JSON.
    std::string Text() const;

private:
    explicit JsonValue(Result<std::string> enc) : enc_(std::move(enc)) {}
    Result<std::string> enc_;
};

// Exactly a JsonValue: no conversion, which would ask whether the value itself encodes.
template <std::same_as<JsonValue> V>
Status AppendJson(std::string& out, const V& v) {
    if (!v.Encoded()) return Fail(v.Encoded().error());
    out += *v.Encoded();
    return {};
}

// ---- decoding ----

// Parses JSON text (the whole text must be one value).
Result<Json> ParseJson(std::string_view text);

// Into a text; null leaves it unchanged.
Status DecodeJson(const Json& j, std::string& out);
Status DecodeJson(const Json& j, double& out);
inline Status DecodeJson(const Json& j, Json& out) {
    out = j;
    return {};
}
Status DecodeJson(const Json& j, bool& out);
Status DecodeJson(const Json& j, int64_t& out);
Status DecodeJson(const Json& j, Duration& out);

template <class T>
concept JsonDecodable = requires(const Json& j, T& v) {
    { DecodeJson(j, v) } -> std::same_as<Status>;
};

template <JsonDecodable T>
Status DecodeJsonText(std::string_view text, T& out) {
    auto j = ParseJson(text);
    if (!j) return Fail(j.error());
    return DecodeJson(*j, out);
}

// ---- records ----

template <class T>
struct JsonField {
    std::string_view name;
    T* value;
};
template <class T>
JsonField(std::string_view, T*) -> JsonField<T>;

// `S` is the record type `R`, const or not.
template <class S, class R>
concept JsonRecordOf = std::same_as<std::remove_const_t<S>, R>;

template <class R>
concept JsonRecord = requires(R& r, const R& c) {
    JsonFields(r);
    JsonFields(c);
};

namespace detail {
bool EqualFold(std::string_view a, std::string_view b);
Error TypeError(const Json& j, std::string_view into);
}  // namespace detail

template <JsonRecord R>
Status AppendJson(std::string& out, const R& r) {
    Status st;
    out += '{';
    bool first = true;
    // clang-format 14 breaks a fold expression at every operator.
    // clang-format off
    std::apply([&](const auto&... f) {
        ((st ? (out += first ? "" : ",", first = false, json::AppendString(out, f.name),
                out += ':', st = AppendJson(out, *f.value), 0)
             : 0),
         ...);
    }, JsonFields(r));
    // clang-format on
    out += '}';
    return st;
}

// Goes on after a field of the wrong type and gives the first such error, as decoders do.
template <JsonRecord R>
Status DecodeJson(const Json& j, R& r) {
    if (j.is_null()) return {};
    if (!j.is_object()) return Fail(detail::TypeError(j, "an object"));
    Status first;
    auto fields = JsonFields(r);
    for (const auto& [key, value] : j.items()) {
        // clang-format 14 breaks a fold expression at every operator.
        // clang-format off
        std::apply([&](auto&... f) {
            bool done = false;
            ((!done && detail::EqualFold(key, f.name)
                  ? (done = true, [&] {
                        auto st = DecodeJson(value, *f.value);
                        if (!st && first) first = Fail(Error("field " + std::string(f.name) + ": " + st.error().Text()));
                    }(), 0)
                  : 0),
             ...);
        }, fields);
        // clang-format on
    }
    return first;
}

}  // namespace wren::comm
