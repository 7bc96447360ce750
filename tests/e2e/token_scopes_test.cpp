// Scoped tokens and an identity provider's tokens against the real service: which token
// reaches which route, the 403 answer, jwt.requireScope, RS256/ES256 tokens from a JWKS
// file, its rotation, and the refusals of a confused algorithm, issuer and audience.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/idp_keys.hpp"
#include "../support/temp_dir.hpp"
#include "support/answers.hpp"
#include "support/wren_service.hpp"

namespace wren::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An editor's claims, with `scope` when it is not null.
json claims(const json& scope = nullptr) {
    json c = {{"id", "editor"}, {"state", 1}, {"exp", now() + 3600}};
    if (!scope.is_null()) c["scope"] = scope;
    return c;
}

std::optional<HttpResponse> call(WrenService& svc, const std::string& method, const std::string& target,
                                 const std::string& token, const std::string& body = "{}") {
    return svc.Http().Send({method, target, {{"Authorization", "Bearer " + token}}, method == "GET" ? "" : body});
}

// The answer of a token the route's scope refuses.
std::string forbidden(const std::string& message, const std::string& scope) {
    return nlohmann::ordered_json{
        {"errorNo", 403}, {"result", {{"status", 403}, {"token", message}, {"scope", scope}}}, {"errorDesc", message}}
        .dump();
}

struct Route {
    const char* method;
    const char* target;
    const char* scope;
};
// A route of each scope (the refused ones never reach the handler, so bodies do not matter).
constexpr Route kRoutes[] = {
    {"POST", "/category/create", "content:write"},
    {"POST", "/report/update", "content:write"},
    {"POST", "/upload/policy", "uploads"},
    {"GET", "/media/list", "uploads"},
    {"GET", "/sync", "maintenance"},
};

// Each token against each route: the claim's scopes reach their routes and are refused the
// others with 403; a token without the claim reaches every route, as before.
TEST(TokenScopes, ScopeByRoute) {
    WREN_START_SERVICE(svc, "scope_routes");
    const json tokens[] = {nullptr, "content:write", "uploads maintenance", "content:publish", ""};
    for (const json& scope : tokens) {
        const std::string token = SignToken(claims(scope));
        for (const Route& r : kRoutes) {
            SCOPED_TRACE(scope.dump() + " " + r.method + " " + r.target);
            const auto answer = call(svc, r.method, r.target, token);
            ASSERT_TRUE(answer);
            bool granted = scope.is_null();
            std::istringstream words(scope.is_string() ? scope.get<std::string>() : "");
            for (std::string w; words >> w;) granted = granted || w == r.scope;
            if (granted) {
                EXPECT_EQ(answer->status, 200);
                const int errorNo = Envelope(answer)["errorNo"];
                EXPECT_TRUE(errorNo != 401 && errorNo != 403) << answer->body;
            } else {
                EXPECT_EQ(answer->status, 403);
                EXPECT_EQ(answer->body,
                          forbidden(std::string("insufficient scope: the route needs ") + r.scope, r.scope));
                EXPECT_EQ(answer->Header("www-authenticate"), "JWT realm=wren");
            }
        }
    }
    // Today's refusals keep their answers, scope or not.
    const auto none = svc.Http().Post("/category/create", "{}");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 200);
    EXPECT_EQ(
        none->body,
        R"({"errorNo":401,"result":{"status":401,"token":"cookie token is empty"},"errorDesc":"cookie token is empty"})");
    json stateless = claims("content:write");
    stateless["state"] = 0;
    EXPECT_EQ(Envelope(call(svc, "POST", "/category/create", SignToken(stateless)))["result"]["status"], 403);
    EXPECT_EQ(Envelope(call(svc, "POST", "/category/create", SignToken(stateless)))["errorNo"], 401);
    // Only the two tokens that may create did: a refused scope writes nothing.
    EXPECT_EQ(Envelope(svc.Http().Get("/category/list"))["result"]["total"], 2);
}

// With jwt.requireScope a token without the claim is refused; a route opened by a setting
// takes no token, so its scope does not apply.
TEST(TokenScopes, RequiredScopeAndOpenRoutes) {
    WREN_START_SERVICE(svc, "scope_required",
                       {.yaml = "access: {openMaintenance: true}\n", .jwt = "requireScope: true"});
    const auto bare = call(svc, "POST", "/category/create", SignToken(claims()), R"({"name":"x"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 403);
    EXPECT_EQ(bare->body,
              forbidden("token has no scope claim, which this service requires: the route needs content:write",
                        "content:write"));
    EXPECT_EQ(Envelope(call(svc, "POST", "/category/create", SignToken(claims("content:write")),
                            R"({"name":"x"})"))["errorNo"],
              200);
    EXPECT_EQ(Envelope(call(svc, "GET", "/sync", SignToken(claims("uploads"))))["errorNo"], 200);
    EXPECT_EQ(Envelope(svc.Http().Get("/sync"))["errorNo"], 200);
}

// The description names each token operation's scope.
TEST(TokenScopes, DescribedPerOperation) {
    WREN_START_SERVICE(svc, "scope_openapi");
    const json doc = json::parse(svc.Http().Get("/openapi.json")->body);
    EXPECT_EQ(doc["paths"]["/article/update"]["post"]["security"], json::parse(R"([{"bearer":["content:write"]}])"));
    EXPECT_EQ(doc["paths"]["/syncStatic"]["get"]["security"], json::parse(R"([{"bearer":["maintenance"]}])"));
    EXPECT_EQ(doc["paths"]["/media/detail/{id}"]["get"]["security"], json::parse(R"([{"bearer":["uploads"]}])"));
    EXPECT_FALSE(doc["paths"]["/article/list"]["get"].contains("security"));
}

class IdpTokens : public ::testing::Test {
protected:
    // Replaced whole, as a rotation does: written beside, then renamed over the file.
    void writeJwks(const std::string& text) {
        std::ofstream(dir_ / "next.json") << text;
        std::filesystem::rename(dir_ / "next.json", dir_ / "jwks.json");
    }
    WrenExtras extras() {
        return {.jwt = "jwksFile: '" + (dir_ / "jwks.json").string() +
                       "', issuer: 'https://id.example', audience: wren"};
    }
    json idpClaims(const json& scope = nullptr) {
        json c = claims(scope);
        c.erase("id");
        c["sub"] = "alice";
        c["iss"] = "https://id.example";
        c["aud"] = {"wren", "other"};
        return c;
    }
    static std::string desc(const std::optional<HttpResponse>& r) { return Envelope(r)["errorDesc"]; }

    test::TempDir dir_;
    const test::IdpKey rsa_ = test::IdpKey::Rsa();
    const test::IdpKey ec_ = test::IdpKey::EcP256();
};

// RS256 and ES256 tokens from the file are admitted; the shared key's still are; confused
// algorithms, a foreign issuer or audience are refused as tokens (401).
TEST_F(IdpTokens, VerifiedWithTheFilesKeys) {
    writeJwks(test::JwksOf({{&rsa_, "r1"}, {&ec_, "e1"}}));
    WREN_START_SERVICE(svc, "idp_tokens", extras());
    const std::string body = R"({"name":"from the provider"})";
    EXPECT_EQ(Envelope(call(svc, "POST", "/category/create", rsa_.Token(idpClaims(), "r1"), body))["errorNo"], 200);
    EXPECT_EQ(
        Envelope(call(svc, "POST", "/category/create", ec_.Token(idpClaims("content:write"), "e1"), body))["errorNo"],
        200);
    EXPECT_EQ(Envelope(call(svc, "POST", "/category/create", EditorToken(), body))["errorNo"], 200);
    // The provider's scopes hold as the shared key's do.
    EXPECT_EQ(call(svc, "GET", "/sync", ec_.Token(idpClaims("content:write"), "e1"))->status, 403);

    json foreign = idpClaims();
    foreign["iss"] = "https://evil.example";
    json elsewhere = idpClaims();
    elsewhere["aud"] = "cms";
    struct Case {
        const char* claim;
        std::string token;
        const char* refusal;
    };
    const Case cases[] = {
        {"HS256 signed with the RSA public key's bytes", SignToken(idpClaims(), rsa_.PublicPem()),
         "signature is invalid"},
        {"an RS256 header over the EC key's kid", rsa_.Token(idpClaims(), "e1"), "invalid signing algorithm"},
        {"alg none", rsa_.Token(idpClaims(), "r1", {{"alg", "none"}}), "invalid signing algorithm"},
        {"a foreign issuer", rsa_.Token(foreign, "r1"), "token has invalid issuer"},
        {"another audience", ec_.Token(elsewhere, "e1"), "token has invalid audience"},
        {"a key the file does not hold", test::IdpKey::EcP256().Token(idpClaims(), "e9"),
         "token key id (kid) is unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claim);
        const auto r = call(svc, "POST", "/category/create", c.token, body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body,
                  nlohmann::ordered_json(
                      {{"errorNo", 401}, {"result", {{"status", 401}, {"token", c.refusal}}}, {"errorDesc", c.refusal}})
                      .dump());
    }
    // Three admitted writes, none of the refused.
    EXPECT_EQ(Envelope(svc.Http().Get("/category/list"))["result"]["total"], 3);
}

// A rotated file is taken without a restart; a broken one keeps the keys in force.
TEST_F(IdpTokens, RotationWithoutARestart) {
    writeJwks(test::JwksOf({{&rsa_, "old"}}));
    WREN_START_SERVICE(svc, "idp_rotation", extras());
    const auto admitted = [&](const test::IdpKey& k, const char* kid) {
        return Envelope(call(svc, "GET", "/media/list", k.Token(idpClaims(), kid)))["errorNo"] == 200;
    };
    ASSERT_TRUE(admitted(rsa_, "old"));
    EXPECT_FALSE(admitted(ec_, "new"));

    // The old key leaves under its kid, the new one comes, and the RSA key stays under another.
    writeJwks(test::JwksOf({{&ec_, "new"}, {&rsa_, "kept"}}));
    ASSERT_TRUE(svc.WaitForStdout("jwt.jwksFile: 2 keys in force from", 30s)) << svc.Stdout();
    EXPECT_TRUE(admitted(ec_, "new"));
    EXPECT_TRUE(admitted(rsa_, "kept"));
    EXPECT_EQ(desc(call(svc, "GET", "/media/list", rsa_.Token(idpClaims(), "old"))), "token key id (kid) is unknown");

    writeJwks(R"({"keys": [{"kty": "oct", "k": "c2VjcmV0"}]})");
    EXPECT_TRUE(svc.WaitForStdout("jwt.jwksFile: the keys in force stay:", 30s)) << svc.Stdout();
    EXPECT_TRUE(admitted(ec_, "new"));
}

}  // namespace
}  // namespace wren::e2e
