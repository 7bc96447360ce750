// The token parser and verifier: any text as a token, and tokens signed with the right key
// around any header and claims, so the checks after the signature are reached too; each also
// against an identity provider's keys, and signed by its EC key.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "../tests/support/idp_keys.hpp"
#include "api/jwks.hpp"
#include "api/jwt_token.hpp"
#include "util/crypto.hpp"

namespace {

using namespace wren;

constexpr std::string_view kKey = "fuzz-signing-key";
constexpr int64_t kNow = 1700000000;

// "<header>\n<claims>" signed with kKey; the whole text as the claims when it has no newline.
std::string signedToken(std::string_view text) {
    std::string_view header = R"({"alg":"HS256","typ":"JWT"})";
    std::string_view claims = text;
    if (const size_t nl = text.find('\n'); nl != std::string_view::npos) {
        header = text.substr(0, nl);
        claims = text.substr(nl + 1);
    }
    std::string tok = crypto::Base64UrlEncode(header) + "." + crypto::Base64UrlEncode(claims);
    const auto mac = crypto::HmacSha256(kKey, tok);
    tok += "." + crypto::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
    return tok;
}

// The provider: an EC key "e" (made once per run) and an RSA key without a kid.
struct Provider {
    test::IdpKey ec = test::IdpKey::EcP256();
    test::IdpKey rsa = test::IdpKey::Rsa();
    std::shared_ptr<const api::jwks::KeySet> keys = api::jwks::Parse(test::JwksOf({{&ec, "e"}, {&rsa, ""}}))->keys;
};
const Provider& provider() {
    static const Provider p;
    return p;
}

// "<header>\n<claims>" signed by the provider's EC key; the whole text as the claims under
// {"alg":"ES256","kid":"e"} when it has no newline.
std::string providerToken(std::string_view text) {
    std::string header = R"({"alg":"ES256","kid":"e"})";
    std::string_view claims = text;
    if (const size_t nl = text.find('\n'); nl != std::string_view::npos) {
        header = std::string(text.substr(0, nl));
        claims = text.substr(nl + 1);
    }
    const std::string input = crypto::Base64UrlEncode(header) + "." + crypto::Base64UrlEncode(claims);
    return input + "." + crypto::Base64UrlEncode(provider().ec.Sign(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool sign = data[0] & 1;
    const std::string tok = data[0] & 4 ? providerToken(text) : sign ? signedToken(text) : std::string(text);
    const api::token::Keys withProvider{kKey, provider().keys.get(), "https://id.example", "wren"};
    auto byProvider = api::token::Verify(tok, withProvider, kNow);
    if (byProvider) (void)api::token::CheckScope(*byProvider, "uploads", data[0] & 8);
    if (data[0] & 4) {
        // Its own header over its key: never refused for the signature.
        if (!byProvider && text.find('\n') == std::string_view::npos && byProvider.error() == "signature is invalid")
            __builtin_trap();
        return 0;
    }
    auto claims = api::token::Verify(tok, kKey, kNow);
    if (!claims) {
        // A token signed with the key is never refused for its signature.
        if (sign && claims.error() == "signature is invalid") __builtin_trap();
        return 0;
    }
    (void)api::token::CheckExp(*claims, kNow);
    try {
        (void)api::token::Identity(*claims, data[0] & 2);
    } catch (const std::runtime_error&) {
        // claims of the wrong type are refused as a fault of the request
    }
    return 0;
}
