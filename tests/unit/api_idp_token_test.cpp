// Tokens of an identity provider: the public-key signatures, the JWKS file and its
// rotation, key choice and algorithm confusion, iss and aud; and the scope claim's rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../support/idp_keys.hpp"
#include "../support/temp_dir.hpp"
#include "api/jwks.hpp"
#include "api/jwt_token.hpp"
#include "token_signer.hpp"
#include "util/signature.hpp"

namespace wren {
namespace {

using nlohmann::json;

// The time handed to Verify as now, in seconds, so expiry depends on this constant and not on the
// machine's clock: an exp of kNow + 60 is still ahead, one of kNow - 1 has passed.
constexpr int64_t kNow = 1700000000;
// Carries neither iss nor aud. The provider cases add both on a copy, while the shared-key token
// further down is signed over these claims as they stand.
const json kClaims = {{"exp", kNow + 60}, {"id", "u1"}, {"state", 1}};

// The keys are made once: RSA generation is slow.
const test::IdpKey& rsa() {
    // A function-local static is built on the first call and lives until the program ends, so the
    // reference, and the pointers that tests take with &rsa(), stay valid across tests.
    static const test::IdpKey k = test::IdpKey::Rsa();
    return k;
}
const test::IdpKey& ec() {
    static const test::IdpKey k = test::IdpKey::EcP256();
    return k;
}

// A signature verifies under its key only, over the signed bytes only.
TEST(IdpSignature, VerifiesOnlyWhatTheKeySigned) {
    for (const test::IdpKey* k : {&rsa(), &ec()}) {
        SCOPED_TRACE(k->Alg());
        // The public half takes the same way as a provider's key, out as JWKS text and back
        // through Parse, so a mistake in reading the key's numbers shows up below as a signature
        // that does not verify.
        auto set = api::jwks::Parse(test::JwksOf({{k, "a"}}));
        ASSERT_TRUE(set) << set.error().Text();
        // A reference into the parsed set, so set has to outlive it; both belong to the same turn
        // of the loop.
        const crypto::PublicKey& pub = set->keys->keys.at(0).key;
        EXPECT_EQ(crypto::SigAlgName(pub.Alg()), k->Alg());
        const std::string sig = k->Sign("header.claims");
        EXPECT_TRUE(pub.Verify("header.claims", sig));
        EXPECT_FALSE(pub.Verify("header.claimz", sig));
        // One byte short: for ES256 that is 63 bytes where r and s take 32 each. A wrong length
        // must give a plain false, as the empty signature does on the next line.
        EXPECT_FALSE(pub.Verify("header.claims", sig.substr(1)));
        EXPECT_FALSE(pub.Verify("header.claims", ""));
    }
    // An ES256 signature is r || s: DER, as OpenSSL writes it, is not accepted in its place.
    EXPECT_FALSE(api::jwks::Parse(test::JwksOf({{&ec(), ""}}))->keys->keys[0].key.Verify("x", std::string(72, '\x30')));
}

// What the JWKS reader keeps, skips and refuses; one row per case.
TEST(IdpJwks, ParseCases) {
    const json r = rsa().Jwk("r"), e = ec().Jwk("e");
    // The key is taken by value, so a row changes its own copy and r and e stay good for the rows
    // after it.
    const auto with = [](json k, const char* name, json v) {
        k[name] = std::move(v);
        return k;
    };
    const auto without = [](json k, const char* name) {
        k.erase(name);
        return k;
    };
    struct Case {
        const char* claim;
        json doc;
        int keys;     // -1: the document is refused
        int skipped;  // keys left out
    };
    // Sound in everything but its length, so the row that uses it can only lose the key to the
    // size rule.
    const test::IdpKey small = test::IdpKey::Rsa(1024);
    // The rows that expect one skipped key pair it with a good one, because a set with nothing
    // usable is refused whole: e beside an "oct" key gives 1 kept and 1 skipped, while a lone r
    // marked "enc" gives -1. The point off the curve reuses x as y, which keeps the member well
    // formed and of the right length, so only the curve equation can turn it down.
    const Case cases[] = {
        {"an RSA and an EC key", {{"keys", {r, e}}}, 2, 0},
        {"alg and use that agree are fine", {{"keys", {with(with(r, "alg", "RS256"), "use", "sig"), e}}}, 2, 0},
        {"a symmetric key is never taken", {{"keys", {e, {{"kty", "oct"}, {"k", "c2VjcmV0"}}}}}, 1, 1},
        {"an RSA key for another algorithm", {{"keys", {e, with(r, "alg", "PS256")}}}, 1, 1},
        {"an EC key claiming RS256", {{"keys", {r, with(e, "alg", "RS256")}}}, 1, 1},
        {"an encryption key", {{"keys", {e, with(r, "use", "enc")}}}, 1, 1},
        {"another curve", {{"keys", {r, with(e, "crv", "P-384")}}}, 1, 1},
        {"a point off the curve", {{"keys", {r, with(e, "y", e["x"])}}}, 1, 1},
        {"an RSA key under 2048 bits", {{"keys", {e, small.Jwk("s")}}}, 1, 1},
        {"a key without its modulus", {{"keys", {e, without(r, "n")}}}, 1, 1},
        {"no usable key at all", {{"keys", {with(r, "use", "enc")}}}, -1, 0},
        {"an empty list", {{"keys", json::array()}}, -1, 0},
        {"not a key set", {{"kty", "RSA"}}, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claim);
        auto parsed = api::jwks::Parse(c.doc.dump());
        // A refused document yields an error and no set, so there are no counts to compare and the
        // row ends here.
        if (c.keys < 0) {
            EXPECT_FALSE(parsed);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().Text();
        EXPECT_EQ(parsed->keys->keys.size(), static_cast<size_t>(c.keys));
        EXPECT_EQ(parsed->skipped.size(), static_cast<size_t>(c.skipped));
    }
    // Text that is not JSON comes back as an error like the refusals above; an exception from the
    // JSON library would fail the test.
    EXPECT_FALSE(api::jwks::Parse("{not json"));
}

// Provider tokens against a key set of an RSA key "r" and an EC key "e"; one row per rule.
TEST(IdpTokens, VerifyCases) {
    // Same algorithm as the set's key "e" but not in the set, so its tokens pass the choice of key
    // and algorithm and can fail only at the signature.
    const test::IdpKey otherEc = test::IdpKey::EcP256();
    auto set = api::jwks::Parse(test::JwksOf({{&rsa(), "r"}, {&ec(), "e"}}));
    ASSERT_TRUE(set);
    const std::string hmacKey = "shared-key";
    // The key set goes in as a raw pointer that set->keys still owns, so set must live as long as
    // keys is used. The last two values are the issuer and audience that provider tokens have to
    // name.
    const api::token::Keys keys{hmacKey, set->keys.get(), "https://id.example", "wren"};
    json good = kClaims;
    good["iss"] = "https://id.example";
    good["aud"] = "wren";
    // A null value removes the claim instead of storing a null, so with("iss", nullptr) builds a
    // token that has no iss at all.
    const auto with = [&](const char* name, json v) {
        json c = good;
        if (v.is_null()) c.erase(name);
        else c[name] = std::move(v);
        return c;
    };
    struct Case {
        const char* claim;
        std::string token;
        std::string refusal;  // empty: admitted
    };
    // Each refusal text shows which check stopped the token, so the rows also fix the order of the
    // checks: the forged and expired token has two faults and must report the signature, since
    // claims mean nothing before it holds. In the HS256 row the RSA public key, which anyone may
    // know, serves as the HMAC secret; the expected refusal shows that kid "r" does not make that
    // key a shared secret.
    const Case cases[] = {
        {"RS256 by kid", rsa().Token(good, "r"), ""},
        {"ES256 by kid", ec().Token(good, "e"), ""},
        {"no kid: the keys of the header's algorithm are tried", ec().Token(good), ""},
        {"an aud list naming the audience", rsa().Token(with("aud", {"other", "wren"}), "r"), ""},
        {"an unknown kid", rsa().Token(good, "gone"), "token key id (kid) is unknown"},
        {"an RS256 token whose kid names the EC key", rsa().Token(good, "e"), "invalid signing algorithm"},
        {"an ES256 header over the RSA key's kid", ec().Token(good, "r"), "invalid signing algorithm"},
        {"another EC key under a known kid", otherEc.Token(good, "e"), "signature is invalid"},
        {"another EC key without a kid", otherEc.Token(good), "signature is invalid"},
        {"HS256 signed with the RSA public key's PEM",
         testing::SignToken(R"({"alg":"HS256","kid":"r"})", good.dump(), rsa().PublicPem()), "signature is invalid"},
        {"alg none", crypto::Base64UrlEncode(R"({"alg":"none"})") + "." + crypto::Base64UrlEncode(good.dump()) + ".",
         "invalid signing algorithm"},
        {"RS384 is not taken", rsa().Token(good, "r", {{"alg", "RS384"}}), "invalid signing algorithm"},
        {"a kid that is not a text", rsa().Token(good, "", {{"kid", 7}}), "token key id (kid) is unknown"},
        {"another issuer", rsa().Token(with("iss", "https://evil.example"), "r"), "token has invalid issuer"},
        {"no issuer", rsa().Token(with("iss", nullptr), "r"), "token has invalid issuer"},
        {"another audience", rsa().Token(with("aud", "cms"), "r"), "token has invalid audience"},
        {"no audience", rsa().Token(with("aud", nullptr), "r"), "token has invalid audience"},
        {"expired", rsa().Token(with("exp", kNow - 1), "r"), "Token is expired"},
        {"a forged signature over an expired token", otherEc.Token(with("exp", kNow - 1), "e"), "signature is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claim);
        auto claims = api::token::Verify(c.token, keys, kNow);
        if (c.refusal.empty()) {
            EXPECT_TRUE(claims) << claims.error();
        } else {
            // Has to stop the test when a token is admitted, because the next line reads error(),
            // which a successful result does not have.
            ASSERT_FALSE(claims);
            EXPECT_EQ(claims.error(), c.refusal);
        }
    }
    // Without a provider's keys, its tokens are what they were: an algorithm not taken.
    EXPECT_EQ(api::token::Verify(rsa().Token(good, "r"), hmacKey, kNow).error(), "invalid signing algorithm");
    // The shared key's tokens are not asked for iss or aud.
    EXPECT_TRUE(api::token::Verify(testing::HS256(kClaims.dump(), hmacKey), keys, kNow));
    // A provider's "sub" names the identity when there is no "id".
    json bySubClaims = with("id", nullptr);
    // The id claim was removed on the copy above, which leaves sub as the only source for the
    // identity checked below.
    bySubClaims["sub"] = "alice";
    auto bySub = api::token::Verify(ec().Token(bySubClaims, "e"), keys, kNow);
    ASSERT_TRUE(bySub);
    EXPECT_EQ(api::token::Identity(*bySub, false).ID, "alice");
}

// A new file is taken once it changes; a bad one keeps the keys in force.
TEST(IdpJwks, RotationKeepsTheLastGoodKeys) {
    test::TempDir dir;
    const auto path = dir / "jwks.json";
    // The stream is a temporary, destroyed at the end of its statement, so the text is flushed and
    // the file closed before the rename puts it in place. A reader of path therefore finds the old
    // file or the new one, not a half-written one.
    const auto write = [&](const std::string& text) {
        // Replaced whole, as a rotation does it: a new file renamed over the old one.
        std::ofstream(dir / "next.json") << text;
        std::filesystem::rename(dir / "next.json", path);
    };
    write(test::JwksOf({{&rsa(), "r"}}));
    // The hour-long interval keeps the checker thread out of the way. With a short one it could
    // take a new file first, and the Poll below would then report None instead of Loaded.
    auto source = api::jwks::Source::Open(path.string(), std::chrono::hours(1));
    ASSERT_TRUE(source) << source.error().Text();
    auto& s = **source;
    // Open has already loaded this content, so the first Poll finds nothing new.
    EXPECT_EQ(s.Poll(), api::jwks::Source::Change::None);
    // Held across the next load to show that a rotation puts another set in place: this one must
    // still count 1 key when the source already gives 2.
    const auto before = s.Keys();

    write(test::JwksOf({{&ec(), "e"}, {&rsa(), "r"}}));
    EXPECT_EQ(s.Poll(), api::jwks::Source::Change::Loaded);
    EXPECT_EQ(s.Keys()->keys.size(), 2u);
    EXPECT_EQ(before->keys.size(), 1u) << "a set in use is never changed";

    const auto good = s.Keys();
    write("{\"keys\": [");
    EXPECT_EQ(s.Poll(), api::jwks::Source::Change::Refused);
    // Compares the pointers, not the contents: after a refused file the source must still hand out
    // the very same set.
    EXPECT_EQ(s.Keys(), good);
    EXPECT_EQ(s.Poll(), api::jwks::Source::Change::None) << "said once per change";
    std::filesystem::remove(path);
    // A file that has vanished counts as a change too. It is refused like a broken one, and the
    // keys loaded earlier remain in force.
    EXPECT_EQ(s.Poll(), api::jwks::Source::Change::Refused);
    EXPECT_EQ(s.Keys(), good);

    // At opening there are no earlier keys to fall back on, so the missing file that Poll survives
    // is an error here.
    EXPECT_FALSE(api::jwks::Source::Open((dir / "none.json").string()));
}

// The checker thread takes a rotated file by itself while requests read the set in force.
TEST(IdpJwks, CheckerTakesARotation) {
    test::TempDir dir;
    const auto path = dir / "jwks.json";
    std::ofstream(path) << test::JwksOf({{&rsa(), "r"}});
    // Checked every millisecond, and this test never calls Poll, so the second key can appear only
    // through the checker thread.
    auto source = api::jwks::Source::Open(path.string(), std::chrono::milliseconds(1));
    ASSERT_TRUE(source);
    std::ofstream(dir / "next.json") << test::JwksOf({{&ec(), "e"}, {&rsa(), "r"}});
    std::filesystem::rename(dir / "next.json", path);
    // Bounds the wait: the loop ends as soon as both keys are seen, and a checker that never takes
    // the file fails the test after 30 seconds instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t seen = 1;
    while (seen != 2 && std::chrono::steady_clock::now() < deadline) seen = (*source)->Keys()->keys.size();
    EXPECT_EQ(seen, 2u);
}

// A provider's file that does not load stops the start, as an unusable key does.
TEST(IdpJwks, UnusableFileAtStart) {
    test::TempDir dir;
    std::ofstream(dir / "jwks.json") << R"({"keys": [{"kty": "oct", "k": "c2VjcmV0"}]})";
    conf::AppConf app;
    // A shared key is set as well, so the start is refused for the provider's file although tokens
    // signed with the shared key could be checked.
    app.Jwt.Key = "k";
    app.Jwt.JwksFile = (dir / "jwks.json").string();
    auto made = api::MakeUtilsJwt(app);
    ASSERT_FALSE(made);
    // The message names the setting, the file and then the reason for the skipped key by its index
    // in the list, so an operator can find the entry to correct.
    EXPECT_EQ(made.error().Text(), "jwt.jwksFile: " + app.Jwt.JwksFile +
                                       ": no usable key; key 0: \"kty\" oct is not accepted (RSA and EC are)");
    app.Jwt.JwksFile = (dir / "missing.json").string();
    EXPECT_FALSE(api::MakeUtilsJwt(app));
}

// The scope claim against what a route needs; one row per rule.
TEST(Scope, ClaimCases) {
    struct Case {
        const char* claim;
        json claims;
        const char* needed;
        bool requireScope;
        const char* refusal;  // null: granted
    };
    // Scopes are compared as whole words between blanks: "content:writer content" splits into two
    // words, neither equal to "content:write", so a prefix does not grant. A claim that is present
    // but empty or not a text is refused even when requireScope is false; only an absent or null
    // claim falls under that switch.
    const Case cases[] = {
        {"no claim grants every scope", json::object(), "maintenance", false, nullptr},
        {"a null claim is no claim", {{"scope", nullptr}}, "maintenance", false, nullptr},
        {"no claim, required", json::object(), "content:write", true,
         "token has no scope claim, which this service requires: the route needs content:write"},
        {"the scope among others", {{"scope", "uploads content:write audit:read"}}, "content:write", true, nullptr},
        {"extra blanks between scopes", {{"scope", "  uploads   content:write "}}, "content:write", false, nullptr},
        {"a scope that only begins like it",
         {{"scope", "content:writer content"}},
         "content:write",
         false,
         "insufficient scope: the route needs content:write"},
        {"an empty claim grants nothing",
         {{"scope", ""}},
         "uploads",
         false,
         "insufficient scope: the route needs uploads"},
        {"a claim that is not a text grants nothing",
         {{"scope", {"uploads"}}},
         "uploads",
         false,
         "insufficient scope: the route needs uploads"},
        {"a route without a scope: only tokens without the claim",
         {{"scope", "uploads"}},
         "",
         false,
         "insufficient scope: the route takes only tokens without a scope claim"},
        {"a route without a scope, no claim", json::object(), "", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claim);
        // The result is the refusal, so an empty one means granted and the truth test below reads
        // the other way round from Verify's.
        const auto r = api::token::CheckScope(c.claims, c.needed, c.requireScope);
        if (!c.refusal) {
            EXPECT_FALSE(r);
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, 403);
        EXPECT_EQ(r->message, c.refusal);
        // The needed scope is also returned apart from the message, so a caller can use it without
        // taking the text to pieces.
        EXPECT_EQ(r->scope, std::optional<std::string>(c.needed));
    }
}

}  // namespace
}  // namespace wren
