#pragma once
// Preview links: a token that names one record of one resource and when it stops working,
// signed with HMAC-SHA256, so that whoever holds it may read that record's draft without
// an editor's token. "<payload>.<mac>", both base64url without padding, the payload
// "<resource>:<id>:<expiry in Unix seconds>".
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace wren::api {

struct PreviewClaim {
    std::string Resource;
    std::string Id;
    int64_t ExpiresUnix = 0;
    friend bool operator==(const PreviewClaim&, const PreviewClaim&) = default;
};

enum class PreviewFault {
    Invalid,  // not a token of ours, or altered
    Expired,
};

// The signing key of preview links derived from a shared secret under its own label, so
// every copy that shares the secret agrees and no other use of it can forge a link.
std::string PreviewKey(std::string_view secret);

std::string SignPreview(std::string_view key, const PreviewClaim& claim);

// The claim of a token signed with `key` that is still good at `nowUnix`.
std::expected<PreviewClaim, PreviewFault> VerifyPreview(std::string_view key, std::string_view token, int64_t nowUnix);

}  // namespace wren::api
