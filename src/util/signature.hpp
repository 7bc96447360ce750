#pragma once
// Public-key signatures of tokens from an identity provider: RS256 (RSASSA-PKCS1-v1_5 with
// SHA-256) and ES256 (ECDSA on P-256 with SHA-256). A key knows its own algorithm; nothing
// the signed data says can make it verify with another one.
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace wren::crypto {

enum class SigAlg { RS256, ES256 };
std::string_view SigAlgName(SigAlg a);  // "RS256", "ES256"

// An immutable public key, safe to use from several threads at once.
class PublicKey {
public:
    // An RSA key from its modulus and public exponent (big-endian bytes, as a JWK's n and e);
    // moduli under 2048 bits are refused.
    static Result<PublicKey> Rsa(std::string_view modulus, std::string_view exponent);
    // A P-256 key from its affine coordinates (32 big-endian bytes each, as a JWK's x and y);
    // a point off the curve is refused.
    static Result<PublicKey> EcP256(std::string_view x, std::string_view y);

    SigAlg Alg() const { return alg_; }
    // True when `signature` signs `data` under this key with the key's own algorithm. An
    // ES256 signature is the JOSE form: r and s, 32 bytes each.
    bool Verify(std::string_view data, std::string_view signature) const;

private:
    struct Key;
    PublicKey(std::shared_ptr<const Key> k, SigAlg a) : key_(std::move(k)), alg_(a) {}
    std::shared_ptr<const Key> key_;
    SigAlg alg_;
};

}  // namespace wren::crypto
