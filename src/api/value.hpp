#pragma once
// Handler values as JSON. A handler gives any value; WriteValue encodes it with the API's
// exact bytes (json::Writer):
//   bool, integers, floating point, text       as themselves
//   nullptr, an empty optional or pointer      null ("a reference to nothing" is a value: null)
//   optional / pointer / shared_ptr holding x  x
//   vector, array, list                         a JSON array
//   map with text keys                          an object (keys in the map's order)
//   variant                                     its current alternative (monostate: null)
//   RawJson                                     copied as is (already JSON)
//   any other type T                            through  void WriteJson(json::Writer&, const T&)
//                                               found by argument-dependent lookup: the one
//                                               hook of records, pages, summaries and the rest
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "util/json.hpp"

namespace wren::api {

// A value already encoded as JSON text.
struct RawJson {
    std::string text;
};

namespace detail {
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isSmartPtr : std::false_type {};
template <class T>
struct isSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct isSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct isVariant : std::false_type {};
template <class... T>
struct isVariant<std::variant<T...>> : std::true_type {};

template <class T>
concept MapLike = requires(const T& m) {
    typename T::mapped_type;
    { m.begin()->first } -> std::convertible_to<std::string_view>;
};
template <class T>
concept Sequence = !std::is_convertible_v<const T&, std::string_view> && !MapLike<T> && requires(const T& s) {
    s.begin();
    s.end();
};
}  // namespace detail

template <class T>
void WriteValue(json::Writer& w, const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, RawJson>) {
        w.Raw(v.text);
    } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::monostate>) {
        w.Null();
    } else if constexpr (std::is_same_v<U, bool>) {
        w.Bool(v);
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        w.Int(static_cast<int64_t>(v));
    } else if constexpr (std::is_integral_v<U>) {
        w.Uint(static_cast<uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<U>) {
        w.Double(static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        w.String(std::string_view(v));
    } else if constexpr (detail::isOptional<U>::value || detail::isSmartPtr<U>::value || std::is_pointer_v<U>) {
        if (v) WriteValue(w, *v);
        else w.Null();
    } else if constexpr (detail::isVariant<U>::value) {
        std::visit([&w](const auto& alt) { WriteValue(w, alt); }, v);
    } else if constexpr (detail::MapLike<U>) {
        w.BeginObject();
        for (const auto& [k, item] : v) {
            w.Key(std::string_view(k));
            WriteValue(w, item);
        }
        w.EndObject();
    } else if constexpr (detail::Sequence<U>) {
        w.BeginArray();
        for (const auto& item : v) WriteValue(w, item);
        w.EndArray();
    } else {
        WriteJson(w, v);
    }
}

template <class T>
RawJson EncodeValue(const T& v) {
    json::Writer w;
    WriteValue(w, v);
    return RawJson{w.Take()};
}
inline RawJson EncodeValue(RawJson v) { return v; }

}  // namespace wren::api
