#pragma once
// An identity provider's signing key for tests and benchmarks: made fresh with OpenSSL on
// each run (no private key is kept anywhere), signing tokens the way a provider does and
// giving its public half as a JWK.
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/crypto.hpp"
#include "util/openssl_owners.hpp"

namespace wren::test {

class IdpKey {
public:
    static IdpKey Rsa(unsigned bits = 2048) {
        return IdpKey(ossl(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits))), "RS256");
    }
    static IdpKey EcP256() { return IdpKey(ossl(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), "ES256"); }

    const std::string& Alg() const { return alg_; }

    // The JOSE signature of `input`: RSASSA-PKCS1-v1_5 bytes, or ECDSA's r || s.
    std::string Sign(std::string_view input) const {
        crypto::ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
        size_t len = 0;
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &len, bytes(input), input.size()) != 1)
            throw std::runtime_error("sign");
        std::string sig(len, '\0');
        if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(input), input.size()) !=
            1)
            throw std::runtime_error("sign");
        sig.resize(len);
        if (alg_ == "RS256") return sig;
        const unsigned char* p = bytes(sig);
        crypto::ossl::EcdsaSigPtr der(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
        if (!der) throw std::runtime_error("ECDSA signature");
        return padded(ECDSA_SIG_get0_r(der.get()), 32) + padded(ECDSA_SIG_get0_s(der.get()), 32);
    }

    // A compact token; `header` gets "alg" (unless it names one) and "kid" when given.
    std::string Token(const nlohmann::json& claims, std::string_view kid = {},
                      nlohmann::json header = nlohmann::json::object()) const {
        if (!header.contains("alg")) header["alg"] = alg_;
        header["typ"] = "JWT";
        if (!kid.empty()) header["kid"] = kid;
        const std::string input = crypto::Base64UrlEncode(header.dump()) + "." + crypto::Base64UrlEncode(claims.dump());
        return input + "." + crypto::Base64UrlEncode(Sign(input));
    }

    // The public key as a JWK.
    nlohmann::json Jwk(std::string_view kid) const {
        nlohmann::json k;
        if (alg_ == "RS256") {
            k = {{"kty", "RSA"},
                 {"n", b64(bnParam(OSSL_PKEY_PARAM_RSA_N, 0))},
                 {"e", b64(bnParam(OSSL_PKEY_PARAM_RSA_E, 0))}};
        } else {
            k = {{"kty", "EC"},
                 {"crv", "P-256"},
                 {"x", b64(bnParam(OSSL_PKEY_PARAM_EC_PUB_X, 32))},
                 {"y", b64(bnParam(OSSL_PKEY_PARAM_EC_PUB_Y, 32))}};
        }
        if (!kid.empty()) k["kid"] = kid;
        return k;
    }

    // The public key in PEM (what an attacker has of it).
    std::string PublicPem() const {
        std::unique_ptr<BIO, crypto::ossl::Deleter<BIO_free_all>> bio(BIO_new(BIO_s_mem()));
        if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) throw std::runtime_error("PEM");
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<size_t>(n));
    }

private:
    IdpKey(crypto::ossl::PkeyPtr k, std::string alg) : key_(std::move(k)), alg_(std::move(alg)) {}
    static crypto::ossl::PkeyPtr ossl(EVP_PKEY* k) {
        if (!k) throw std::runtime_error("key generation");
        return crypto::ossl::PkeyPtr(k);
    }
    static const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
    static std::string b64(const std::string& raw) { return crypto::Base64UrlEncode(raw); }
    static std::string padded(const BIGNUM* bn, int width) {
        std::string out(static_cast<size_t>(width), '\0');
        BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), width);
        return out;
    }
    std::string bnParam(const char* name, int width) const {
        BIGNUM* raw = nullptr;
        if (EVP_PKEY_get_bn_param(key_.get(), name, &raw) != 1) throw std::runtime_error(name);
        crypto::ossl::BignumPtr bn(raw);
        return padded(bn.get(), width > 0 ? width : BN_num_bytes(bn.get()));
    }

    crypto::ossl::PkeyPtr key_;
    std::string alg_;
};

// A JWKS document of the keys' public halves, each under its kid.
inline std::string JwksOf(std::initializer_list<std::pair<const IdpKey*, std::string_view>> keys) {
    nlohmann::json doc = {{"keys", nlohmann::json::array()}};
    for (const auto& [k, kid] : keys) doc["keys"].push_back(k->Jwk(kid));
    return doc.dump();
}

}  // namespace wren::test
