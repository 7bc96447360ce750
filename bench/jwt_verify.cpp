// Token verification on the hot path of every write endpoint: parse, HMAC-SHA256, checks.
#include <benchmark/benchmark.h>

#include <chrono>

#include "api/jwt_token.hpp"
#include "util/crypto.hpp"

namespace {

// Signs each token before its timing loop starts, so the loops time verification and not signing.
// All three loops verify against the same key and the same fixed time: one takes a token signed
// with that key, one carries the claims on through the expiry and identity steps, and one takes a
// token signed with another key.
std::string sign(const std::string& claims, const std::string& key) {
    const std::string input = wren::crypto::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              wren::crypto::Base64UrlEncode(claims);
    const auto mac = wren::crypto::HmacSha256(key, input);
    // The MAC is raw bytes and may hold zeros, so the view is given its size explicitly.
    return input + "." +
           wren::crypto::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

const std::string kKey = "a-shared-secret-of-some-length";
// Fixed, so results don't depend on the day of the run; it lies between the first token's times,
// 1699990000 < 1700000000 < 1900000000.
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

void BM_VerifyAndIdentity(benchmark::State& state) {
    const std::string tok = sign(R"({"exp":1900000000,"id":"64f1c2a9e4b0a1b2c3d4e5f6","state":1,"key":"editor"})",
                                 kKey);
    for (auto _ : state) {
        auto claims = wren::api::token::Verify(tok, kKey, kNow);
        // Dereferences claims directly, so the token above must stay one that verifies under kKey.
        auto refusal = wren::api::token::CheckExp(*claims, kNow);
        auto user = wren::api::token::Identity(*claims, false);
        benchmark::DoNotOptimize(refusal);
        benchmark::DoNotOptimize(user);
    }
}
BENCHMARK(BM_VerifyAndIdentity);

void BM_VerifyBadSignature(benchmark::State& state) {
    const std::string tok = sign(R"({"exp":1900000000,"id":"u","state":1})", "another-key");
    for (auto _ : state) {
        auto claims = wren::api::token::Verify(tok, kKey, kNow);
        benchmark::DoNotOptimize(claims);
    }
}
BENCHMARK(BM_VerifyBadSignature);

}  // namespace

BENCHMARK_MAIN();
