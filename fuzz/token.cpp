// The token parser and verifier: any text as a token, and tokens signed with the right key
// around any header and claims, so the checks after the signature are reached too.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool sign = data[0] & 1;
    const std::string tok = sign ? signedToken(text) : std::string(text);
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
