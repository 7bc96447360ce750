#pragma once
// The pure steps of token verification, in the order the middleware runs them.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/jwt.hpp"

namespace wren::api::jwks {
struct KeySet;
}

namespace wren::api::token {

// A token refusal: the code for "result"."status" and the message.
struct Refusal {
    int code;
    std::string message;
    // Set for a scope the token lacks (code 403): the scope the route needs.
    std::optional<std::string> scope = std::nullopt;
};

// Finds the token: "Authorization: Bearer <t>", then the "token" query parameter, then the
// "jwt" cookie; without one, the message of the last source tried.
std::expected<std::string, std::string> Lookup(const http::Context& c);

// What a token may be verified with.
struct Keys {
    std::string_view hmacKey;           // HS256, the shared key
    const jwks::KeySet* idp = nullptr;  // RS256 and ES256; null: not accepted
    std::string_view issuer;            // with `idp`: the "iss" its tokens carry; empty: any
    std::string_view audience;          // with `idp`: one of the "aud" its tokens name; empty: any
};

// Parses and verifies a compact token at `nowUnix`; gives the claims or the refusal
// message. The key decides the algorithm: the header's "alg" must match the key chosen (by
// "kid" when the token has one), so a token cannot ask for its signature to be read another
// way. An identity provider's token without "id" takes its "sub" as "id".
std::expected<nlohmann::json, std::string> Verify(std::string_view token, const Keys& keys, int64_t nowUnix);
// HS256 under `key` alone.
std::expected<nlohmann::json, std::string> Verify(std::string_view token, std::string_view key, int64_t nowUnix);

// What the claims' "scope" (space-separated, the OAuth form) says of a route needing
// `needed`: granted, or the refusal. No claim grants every scope unless `requireScope`; a
// claim that is not a text grants none; an empty `needed` is granted by no scope.
std::optional<Refusal> CheckScope(const nlohmann::json& claims, std::string_view needed, bool requireScope);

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
