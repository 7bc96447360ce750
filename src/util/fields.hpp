#pragma once
// Texts joined so that no choice of parts can spell another list of parts: each part is
// written as its length in decimal, a colon, then its bytes ("3:GET12:/report/list").
// Cache keys, the scopes of idempotency keys and the fingerprints of requests are built so.
#include <initializer_list>
#include <string>
#include <string_view>

namespace wren::fields {

// Appends one part to a join under way.
inline void Append(std::string& out, std::string_view part) {
    out += std::to_string(part.size());
    out += ':';
    out += part;
}

// The join of `parts`, in order.
inline std::string Join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) Append(out, p);
    return out;
}

}  // namespace wren::fields
