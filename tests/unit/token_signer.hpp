/*
 * Builds a three-part JWT: header and claims are Base64url-encoded and joined by a dot, and the
 * HMAC over that joined text is the third part.
 */
#pragma once
// Signs test tokens with OpenSSL directly, independent of the verifier under test.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

#include "util/crypto.hpp"

namespace wren::testing {

// The header text is not checked against `md`, so a caller can sign with a digest other than the
// one "alg" names.
inline std::string SignToken(std::string_view headerJson, std::string_view claimsJson, std::string_view key,
                             const EVP_MD* md = EVP_sha256()) {
    const std::string input = crypto::Base64UrlEncode(headerJson) + "." + crypto::Base64UrlEncode(claimsJson);
    // Room for the largest digest OpenSSL has; `len` gives the bytes really written, 32 for
    // SHA-256, and only those are encoded.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &len);
    return input + "." + crypto::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

inline std::string HS256(std::string_view claimsJson, std::string_view key) {
    return SignToken(R"({"alg":"HS256","typ":"JWT"})", claimsJson, key);
}

}  // namespace wren::testing
