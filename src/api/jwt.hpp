#pragma once
// Token verification for the write endpoints: HS256 JSON Web Tokens signed by another
// service with a shared key. This service only verifies; it issues no tokens.
#include <cstdint>
#include <memory>
#include <string>

#include "conf/app.hpp"
#include "http/context.hpp"
#include "http/router.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace wren::api {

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
};

// Per-request keys under which the middleware leaves its results.
inline constexpr std::string_view kClaimsKey = "claims";  // std::shared_ptr<const nlohmann::json>

class UtilsJwt {
public:
    explicit UtilsJwt(JwtSettings s) : jwt(std::make_shared<const JwtSettings>(std::move(s))) {}
    // The middleware for one route's chain; all share the one configuration.
    http::HandlerFunc MiddleFunc() const;
    // The same verification as a check of the request head, run before the body is read:
    // true when the middleware will admit the request. It leaves its verdict on the
    // context, and the middleware then answers from that verdict.
    http::HeadCheck HeadCheck() const;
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
