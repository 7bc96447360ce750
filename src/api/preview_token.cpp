/*
 * Signs and checks preview tokens that carry all their own data, so verifying one needs only the
 * key and the current time. SignPreview and VerifyPreview compute the MAC over the encoded payload
 * text, not the decoded fields. Verification then decodes, splits and checks the expiry, stopping
 * at the first failure.
 */
#include "api/preview_token.hpp"

#include <charconv>

#include "util/crypto.hpp"

namespace wren::api {
namespace {

// Changing this text changes every derived key, so links already handed out would stop verifying.
constexpr std::string_view kLabel = "wren preview link v1";

std::string mac(std::string_view key, std::string_view payload) {
    const crypto::Sha256Digest d = crypto::HmacSha256(key, payload);
    return crypto::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace

std::string PreviewKey(std::string_view secret) {
    const crypto::Sha256Digest d = crypto::HmacSha256(secret, kLabel);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string SignPreview(std::string_view key, const PreviewClaim& claim) {
    const std::string payload = crypto::Base64UrlEncode(claim.Resource + ":" + claim.Id + ":" +
                                                        std::to_string(claim.ExpiresUnix));
    return payload + "." + mac(key, payload);
}

std::expected<PreviewClaim, PreviewFault> VerifyPreview(std::string_view key, std::string_view token, int64_t nowUnix) {
    const auto invalid = std::unexpected(PreviewFault::Invalid);
    const size_t dot = token.find('.');
    if (dot == std::string_view::npos) return invalid;
    const std::string_view payload = token.substr(0, dot);
    // The signature is checked before anything of the payload is believed.
    if (!crypto::ConstantTimeEqual(mac(key, payload), token.substr(dot + 1))) return invalid;
    const auto text = crypto::Base64UrlDecode(payload);
    if (!text) return invalid;
    const size_t a = text->find(':');
    // The outer colons bound the id, so an id may contain colons but a resource may not:
    // "post:a:b:90" gives "post", "a:b" and 90. With a single colon both positions are equal.
    const size_t b = text->rfind(':');
    if (a == std::string::npos || a == b) return invalid;
    PreviewClaim claim{text->substr(0, a), text->substr(a + 1, b - a - 1), 0};
    const char* first = text->data() + b + 1;
    const char* last = text->data() + text->size();
    auto [end, ec] = std::from_chars(first, last, claim.ExpiresUnix);
    // Trailing characters, an empty number or one beyond int64_t are refused.
    if (ec != std::errc() || end != last || first == last) return invalid;
    // The expiry second itself is too late: with 90, time 89 passes and 90 does not.
    if (nowUnix >= claim.ExpiresUnix) return std::unexpected(PreviewFault::Expired);
    return claim;
}

}  // namespace wren::api
