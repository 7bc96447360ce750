#pragma once
// Token verification for the write endpoints: HS256 JSON Web Tokens signed by another
// service with a shared key, and RS256/ES256 tokens of an identity provider checked with
// the public keys of its JWKS file. This service only verifies; it issues no tokens.
// A token's "scope" claim limits the routes it may call (route_scopes.hpp).
#include <cstdint>
#include <memory>
#include <string>

#include "conf/app.hpp"
#include "http/context.hpp"
#include "http/router.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace wren::api {
namespace jwks {
class Source;
}

// The identity carried by a token.
struct JWTUser {
    std::string ID;
    int32_t State = 0;
    std::string Key;
};
void WriteJson(json::Writer& w, const JWTUser& u);  // {"id":..,"state":..,"key":..}

// The middleware's settings, fixed at start-up.
struct JwtSettings {
    std::string realm;
    std::string key;  // secret: never printed
    std::string signingAlgorithm = "HS256";
    int64_t timeoutHour = 1;  // token lifetime and refresh window (issuing only)
    std::string identityKey = "id";
    std::string tokenLookup = "header: Authorization, query: token, cookie: jwt";
    std::string tokenHeadName = "Bearer";
    bool requireScope = false;  // a token without a scope claim is refused
    // The identity provider's keys; null without jwt.jwksFile. Its tokens must carry
    // `issuer` and `audience` where these are set.
    std::shared_ptr<jwks::Source> jwks;
    std::string issuer;
    std::string audience;
};

// Per-request keys under which the middleware leaves its results.
inline constexpr std::string_view kClaimsKey = "claims";  // std::shared_ptr<const nlohmann::json>

class UtilsJwt {
public:
    explicit UtilsJwt(JwtSettings s) : jwt(std::make_shared<const JwtSettings>(std::move(s))) {}
    // The middleware for one route's chain; all share the one configuration. `scope`: what
    // the route needs of a token's scope claim (empty: no scope grants it, so only a token
    // without the claim passes, and none with jwt.requireScope).
    http::HandlerFunc MiddleFunc(std::string_view scope = {}) const;
    // The same verification as a check of the request head, run before the body is read:
    // true when the middleware will admit the request. It leaves its verdict on the
    // context, and the middleware then answers from that verdict.
    http::HeadCheck HeadCheck(std::string_view scope = {}) const;
    const JwtSettings& Settings() const { return *jwt; }

private:
    std::shared_ptr<const JwtSettings> jwt;
};

// The settings from the configuration, checked; an error names what is wrong.
Result<std::shared_ptr<UtilsJwt>> MakeUtilsJwt(const conf::AppConf& app);
// MakeUtilsJwt, ending the process with status 1 and "JWT Error:<reason>" on standard
// error when the settings are unusable.
std::shared_ptr<UtilsJwt> NewUitlsJwt(const conf::AppConf& app);

}  // namespace wren::api
