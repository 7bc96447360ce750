// Token verification on the hot path of every write endpoint: parse, HMAC-SHA256, checks;
// and an identity provider's RS256 and ES256 tokens, checked against its JWKS keys, beside
// HS256 in the same run (BM_Alg/HS256, /RS256, /ES256; run them with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true for alternating rounds).
#include <benchmark/benchmark.h>

#include <chrono>

#include "../tests/support/idp_keys.hpp"
#include "api/jwks.hpp"
#include "api/jwt_token.hpp"
#include "util/crypto.hpp"

namespace {

// Builds a compact token, header.claims.signature. The MAC covers the two encoded parts and the
// dot between them, not the raw JSON, so input must be complete before it is hashed.
std::string sign(const std::string& claims, const std::string& key) {
    const std::string input = wren::crypto::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              wren::crypto::Base64UrlEncode(claims);
    const auto mac = wren::crypto::HmacSha256(key, input);
    // The MAC is raw bytes; the cast only gives the encoder a character view of them.
    return input + "." +
           wren::crypto::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

const std::string kKey = "a-shared-secret-of-some-length";
// A fixed clock keeps the outcome the same on any day: an exp of 1900000000 lies 200000000 seconds
// ahead of it, an iat of 1699990000 lies 10000 seconds behind.
const int64_t kNow = 1700000000;

void BM_VerifyValid(benchmark::State& state) {
    const std::string tok = sign(
        R"({"exp":1900000000,"iat":1699990000,"id":"64f1c2a9e4b0a1b2c3d4e5f6","state":1,"key":"editor"})", kKey);
    for (auto _ : state) {
        auto claims = wren::api::token::Verify(tok, kKey, kNow);
        benchmark::DoNotOptimize(claims);
    }
}
BENCHMARK(BM_VerifyValid);

// Adds the expiry check and the reading of the user to the verification. The claims are
// dereferenced on each pass, so the token has to be signed with kKey.
void BM_VerifyAndIdentity(benchmark::State& state) {
    const std::string tok = sign(R"({"exp":1900000000,"id":"64f1c2a9e4b0a1b2c3d4e5f6","state":1,"key":"editor"})",
                                 kKey);
    for (auto _ : state) {
        auto claims = wren::api::token::Verify(tok, kKey, kNow);
        auto refusal = wren::api::token::CheckExp(*claims, kNow);
        auto user = wren::api::token::Identity(*claims, false);
        benchmark::DoNotOptimize(refusal);
        benchmark::DoNotOptimize(user);
    }
}
BENCHMARK(BM_VerifyAndIdentity);

// The exp is still ahead and only the signing key differs, so this times the refusal of a
// signature that does not match.
void BM_VerifyBadSignature(benchmark::State& state) {
    const std::string tok = sign(R"({"exp":1900000000,"id":"u","state":1})", "another-key");
    for (auto _ : state) {
        auto claims = wren::api::token::Verify(tok, kKey, kNow);
        benchmark::DoNotOptimize(claims);
    }
}
BENCHMARK(BM_VerifyBadSignature);

// One token of each kind, verified as the middleware does: shared key and provider keys in force.
void BM_Alg(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles the
    // iteration count; the keys and the parsed set are made once.
    static const wren::test::IdpKey rsa = wren::test::IdpKey::Rsa();
    static const wren::test::IdpKey ec = wren::test::IdpKey::EcP256();
    static const auto set = wren::api::jwks::Parse(wren::test::JwksOf({{&rsa, "r"}, {&ec, "e"}}));
    const nlohmann::json claims = {
        {"exp", 1900000000},           {"iat", 1699990000}, {"id", "64f1c2a9e4b0a1b2c3d4e5f6"}, {"state", 1},
        {"iss", "https://id.example"}, {"aud", "wren"},     {"scope", "content:write uploads"}};
    // Holds a plain pointer into set, which is static and so outlives it. The issuer and audience
    // here match iss and aud in the claims.
    const wren::api::token::Keys keys{kKey, set->keys.get(), "https://id.example", "wren"};
    std::string tok;
    // The names "r" and "e" repeat those given to the keys in the set above.
    switch (state.range(0)) {
        case 0: tok = sign(claims.dump(), kKey); break;
        case 1: tok = rsa.Token(claims, "r"); break;
        default: tok = ec.Token(claims, "e"); break;
    }
    for (auto _ : state) {
        auto verified = wren::api::token::Verify(tok, keys, kNow);
        // A refused token marks the run as failed, so its time is not taken for a verification.
        if (!verified) state.SkipWithError(verified.error().c_str());
        benchmark::DoNotOptimize(verified);
    }
    state.SetLabel(state.range(0) == 0 ? "HS256" : state.range(0) == 1 ? "RS256" : "ES256");
}
BENCHMARK(BM_Alg)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
