#pragma once
// The pure steps of token verification, in the order the middleware runs them.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/jwt.hpp"

namespace wren::api::token {

// A token refusal: the code for "result"."status" and the message.
struct Refusal {
    int code;
    std::string message;
};

// Finds the token: "Authorization: Bearer <t>", then the "token" query parameter, then the
// "jwt" cookie; without one, the message of the last source tried.
std::expected<std::string, std::string> Lookup(const http::Context& c);

// Parses and verifies a compact HS256 token under `key` at `nowUnix`; gives the claims or
// the refusal message.
std::expected<nlohmann::json, std::string> Verify(std::string_view token, std::string_view key, int64_t nowUnix);

// The middleware's own expiry re-check of verified claims.
std::optional<Refusal> CheckExp(const nlohmann::json& claims, int64_t nowUnix);

// The identity in verified claims. A claim of the wrong type is a fault (throws
// std::runtime_error). `stateRequired`: a missing "state" is a fault too (else it counts as 0).
JWTUser Identity(const nlohmann::json& claims, bool stateRequired);

// Whole seconds of a claim value: fractions cut off, saturated at the 64-bit limits.
int64_t WholeSeconds(double v);
// Truncated toward zero; out of the 32-bit range gives the most negative 32-bit value.
int32_t TruncState(double v);

int64_t NowUnix();

}  // namespace wren::api::token
