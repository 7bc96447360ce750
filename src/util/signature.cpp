/*
 * Builds public keys from raw numbers and checks signatures with them through OpenSSL's EVP
 * interface. Each factory checks its input, fills a parameter builder and has fromData turn that
 * into an EVP_PKEY, which is stored with the algorithm fixed for that kind of key. Verify picks
 * its path by the stored algorithm and ends in digestVerify, re-encoding an ES256 signature first.
 * A key that can't be built comes back as an error text, a signature that can't be verified just
 * as false.
 */
#include "util/signature.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <string>

#include "util/openssl_owners.hpp"

namespace wren::crypto {

// Defined here so that the header needs no OpenSSL types; copies of a PublicKey share one Key
// through the shared_ptr.
struct PublicKey::Key {
    ossl::PkeyPtr pkey;
};

namespace {

constexpr int kMinRsaBits = 2048;
constexpr size_t kP256Bytes = 32;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The reason OpenSSL gives for its last failure, and its queue left empty.
std::string lastError(std::string_view what) {
    std::string out(what);
    // With an empty queue the text is `what` alone.
    if (const unsigned long e = ERR_get_error(); e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out += ": ";
        out += buf;
    }
    // Drops any further queued entries, so that a later failure on this thread doesn't report
    // them.
    ERR_clear_error();
    return out;
}

// Turns the builder's parameters into a public key of the named type. The builder holds pointers
// to the pushed numbers and strings until OSSL_PARAM_BLD_to_param copies them, so the caller must
// keep those alive until this returns.
Result<ossl::PkeyPtr> fromData(const char* type, OSSL_PARAM_BLD* bld) {
    ossl::ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
    ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return Fail(lastError(std::string("not a usable ") + type + " public key"));
    return ossl::PkeyPtr(raw);
}

bool digestVerify(EVP_PKEY* pkey, std::string_view data, const unsigned char* sig, size_t sigLen) {
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                    EVP_DigestVerify(ctx.get(), sig, sigLen, bytes(data), data.size()) == 1;
    ERR_clear_error();  // a refused signature is an answer, not a fault to report later
    return ok;
}

}  // namespace

std::string_view SigAlgName(SigAlg a) { return a == SigAlg::RS256 ? "RS256" : "ES256"; }

Result<PublicKey> PublicKey::Rsa(std::string_view modulus, std::string_view exponent) {
    ossl::BignumPtr n(BN_bin2bn(bytes(modulus), static_cast<int>(modulus.size()), nullptr));
    ossl::BignumPtr e(BN_bin2bn(bytes(exponent), static_cast<int>(exponent.size()), nullptr));
    if (!n || !e) return Fail(lastError("RSA key numbers"));
    // Counts significant bits, so leading zero bytes don't help a short modulus, and an empty one
    // has 0 bits and is refused here.
    if (BN_num_bits(n.get()) < kMinRsaBits)
        return Fail("an RSA modulus of " + std::to_string(BN_num_bits(n.get())) + " bits (at least " +
                    std::to_string(kMinRsaBits) + " are needed)");
    if (BN_is_zero(e.get()) || !BN_is_odd(e.get())) return Fail("an RSA exponent that is not odd");
    ossl::ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return Fail(lastError("RSA key parameters"));
    auto pkey = fromData("RSA", bld.get());
    if (!pkey) return std::unexpected(pkey.error());
    return PublicKey(std::make_shared<const Key>(Key{std::move(*pkey)}), SigAlg::RS256);
}

Result<PublicKey> PublicKey::EcP256(std::string_view x, std::string_view y) {
    if (x.size() != kP256Bytes || y.size() != kP256Bytes) return Fail("P-256 coordinates must be 32 bytes each");
    // The point comes to 1 + 32 + 32 = 65 bytes.
    std::string point = "\x04";  // uncompressed: 04 || x || y
    point.append(x).append(y);
    ossl::ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return Fail(lastError("EC key parameters"));
    auto pkey = fromData("EC", bld.get());
    if (!pkey) return std::unexpected(pkey.error());
    // fromdata takes any octets: the point must lie on the curve.
    ossl::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return Fail(lastError("a point that is not on P-256"));
    return PublicKey(std::make_shared<const Key>(Key{std::move(*pkey)}), SigAlg::ES256);
}

bool PublicKey::Verify(std::string_view data, std::string_view signature) const {
    EVP_PKEY* pkey = key_->pkey.get();
    if (alg_ == SigAlg::RS256) return digestVerify(pkey, data, bytes(signature), signature.size());
    // ES256: JOSE gives r || s; OpenSSL takes the DER of the pair.
    if (signature.size() != 2 * kP256Bytes) return false;
    ossl::EcdsaSigPtr sig(ECDSA_SIG_new());
    ossl::BignumPtr r(BN_bin2bn(bytes(signature), kP256Bytes, nullptr));
    ossl::BignumPtr s(BN_bin2bn(bytes(signature) + kP256Bytes, kP256Bytes, nullptr));
    // set0 takes ownership only when it succeeds; on failure r and s are still freed by their own
    // pointers.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    (void)r.release();  // the signature owns them now
    (void)s.release();
    unsigned char* der = nullptr;
    // With `der` null, i2d allocates the buffer itself, and `owned` frees it on both paths below.
    // The DER length varies with the values of r and s, so the returned length is passed on, not
    // 64.
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    const ossl::BytesPtr owned(der);
    if (len <= 0) {
        ERR_clear_error();
        return false;
    }
    return digestVerify(pkey, data, owned.get(), static_cast<size_t>(len));
}

}  // namespace wren::crypto
