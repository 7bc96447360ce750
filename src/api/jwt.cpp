/*
 * Takes the token of a request from lookup to admission, and answers the requests it turns down.
 * The token is found, split, decoded and checked against a key; expiry, identity, state and scope
 * are then judged on its claims. Where the head check ran first, its verdict waits on the request
 * context and the middleware answers from it instead of verifying again. The settings are built
 * once at start-up and shared read-only by the handlers. The provider's key set may be replaced at
 * run time, so a verification holds its own pointer to the set it started with.
 */
#include "api/jwt.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "api/controller.hpp"
#include "api/jwks.hpp"
#include "api/jwt_token.hpp"
#include "util/ascii.hpp"
#include "util/console.hpp"
#include "util/crypto.hpp"
#include "util/timefmt.hpp"

namespace wren::api {

void WriteJson(json::Writer& w, const JWTUser& u) {
    w.BeginObject().Key("id").String(u.ID).Key("state").Int(u.State).Key("key").String(u.Key).EndObject();
}

namespace token {
namespace {

// Names that are recognised, not names that are accepted: the list only picks the message. "HS384"
// or "none" gives "invalid signing algorithm", a name outside the list "signing method (alg) is
// unavailable."
constexpr std::string_view kKnownAlgorithms[] = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
                                                 "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};

// base64url, then a JSON object; the message of the failing decoder otherwise.
std::expected<nlohmann::json, std::string> decodeSegment(std::string_view seg, std::string_view what) {
    crypto::Base64Error berr{};
    auto raw = crypto::Base64UrlDecode(seg, &berr);
    // The offset counts within this segment, not within the whole token.
    if (!raw) return std::unexpected("illegal base64 data at input byte " + std::to_string(berr.offset));
    try {
        auto j = nlohmann::json::parse(*raw);
        // Valid JSON such as [1] or "x" is refused here, because the callers look up members by
        // name and rely on an object.
        if (!j.is_object()) return std::unexpected(std::string("token ") + std::string(what) + " is not a JSON object");
        return j;
    } catch (const nlohmann::json::exception& e) {  // a parse error, or a number too large (out_of_range)
        std::string m = e.what();
        // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
        if (const size_t close = m.find("] "); m.starts_with("[json.exception") && close != std::string::npos)
            m.erase(0, close + 2);
        return std::unexpected(std::move(m));
    }
}

// A time claim that must not lie in the future.
bool notAfterNow(const nlohmann::json& claims, const char* name, int64_t now) {
    // An absent claim passes and one that is not a number fails. Fractions are cut first, so at
    // now = 100 a value of 100.9 becomes 100 and passes, while 101 fails.
    const auto it = claims.find(name);
    if (it == claims.end()) return true;
    if (!it->is_number()) return false;
    return WholeSeconds(it->get<double>()) <= now;
}

// The identity provider's key for the token: by "kid" when it names one, else any key of the
// header's algorithm. The key's algorithm must be the header's, so "alg" never changes how
// a key is used. Empty: verified.
std::string verifyWithKeys(const nlohmann::json& header, std::string_view alg, std::string_view input,
                           std::string_view sig, const jwks::KeySet& set) {
    const auto kid = header.find("kid");
    const bool byKid = kid != header.end();
    if (byKid && !kid->is_string()) return "token key id (kid) is unknown";
    // The two flags record how far the best candidate got, so that the refusal names the first
    // condition no key met: the kid, then the algorithm, then the signature.
    bool kidKnown = false, algMatched = false;
    for (const auto& k : set.keys) {
        if (byKid && k.kid != kid->get_ref<const std::string&>()) continue;
        kidKnown = true;
        // Tested before Verify, so a key is not tried under an algorithm other than its own, even
        // when the kid matches.
        if (crypto::SigAlgName(k.key.Alg()) != alg) continue;
        algMatched = true;
        // A failed signature moves on to the next key rather than ending the search: without a
        // kid, or with a kid that several keys share, a later key may still verify the token.
        if (k.key.Verify(input, sig)) return {};
    }
    if (byKid && !kidKnown) return "token key id (kid) is unknown";
    if (!algMatched) return "invalid signing algorithm";
    return "signature is invalid";
}

// "aud" may be one text or an array. In an array, entries that are not texts are passed over:
// ["a", 5, "b"] names "b". An absent claim or another type names nobody.
bool audienceNamed(const nlohmann::json& claims, std::string_view audience) {
    const auto aud = claims.find("aud");
    if (aud == claims.end()) return false;
    if (aud->is_string()) return aud->get_ref<const std::string&>() == audience;
    if (!aud->is_array()) return false;
    for (const auto& a : *aud)
        if (a.is_string() && a.get_ref<const std::string&>() == audience) return true;
    return false;
}

}  // namespace

int64_t NowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Converts a JSON number to seconds without leaving the int64 range: 1e30 gives the largest value,
// so such an "exp" reads as far in the future instead of wrapping to a negative one.
int64_t WholeSeconds(double v) {
    // 2^63 as a double; conversions at or beyond it are undefined, so saturate.
    constexpr double kLimit = 9223372036854775808.0;
    if (v >= kLimit) return std::numeric_limits<int64_t>::max();
    if (v <= -kLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

int32_t TruncState(double v) {
    const double t = std::trunc(v);
    // Written as a negated range test so that NaN, which fails both comparisons, also takes this
    // branch. 2147483648.0 becomes the most negative value, and 0.9 was already cut to 0; neither
    // passes the middleware's State > 0.
    if (!(t >= std::numeric_limits<int32_t>::min() && t <= std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(t);
}

std::expected<std::string, std::string> Lookup(const http::Context& c) {
    const std::string_view auth = c.Header("Authorization");
    if (!auth.empty()) {
        // The scheme must be "Bearer" in exactly this case, ended by the first blank. Another
        // scheme, or nothing after the blank, is no error: the search goes on to the query and
        // then the cookie.
        const size_t blank = auth.find(' ');
        if (blank != std::string_view::npos && auth.substr(0, blank) == "Bearer") {
            std::string t(auth.substr(blank + 1));
            if (!t.empty()) return t;
        }
    }
    if (auto q = c.Query("token"); q && !q->empty()) return *q;
    if (auto k = c.Cookie("jwt"); k && !k->empty()) return *k;
    return std::unexpected("cookie token is empty");
}

// With no provider set given, RS256 and ES256 tokens are refused by the overload below, and issuer
// and audience are not looked at.
std::expected<nlohmann::json, std::string> Verify(std::string_view tok, std::string_view key, int64_t now) {
    return Verify(tok, Keys{.hmacKey = key}, now);
}

std::expected<nlohmann::json, std::string> Verify(std::string_view tok, const Keys& keys, int64_t now) {
    const size_t d1 = tok.find('.');
    // A missing first dot is passed on as npos, so one test covers both cases. For "a.b.c" d1 is 1
    // and d2 is 3; fewer or more than two dots is refused.
    const size_t d2 = d1 == std::string_view::npos ? d1 : tok.find('.', d1 + 1);
    if (d2 == std::string_view::npos || tok.find('.', d2 + 1) != std::string_view::npos)
        return std::unexpected("token contains an invalid number of segments");

    auto header = decodeSegment(tok.substr(0, d1), "header");
    if (!header) {
        // Looked at only once the header fails to decode, to give a clearer message when the
        // scheme was passed along with the token, as in ?token=Bearer%20...
        if (ascii::StartsWithFold(tok, "bearer ")) return std::unexpected("tokenstring should not contain 'bearer '");
        return std::unexpected(header.error());
    }
    auto claims = decodeSegment(tok.substr(d1 + 1, d2 - d1 - 1), "claims");
    if (!claims) return claims;

    const auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string()) return std::unexpected("signing method (alg) is unspecified.");
    const auto& name = alg->get_ref<const std::string&>();
    bool known = false;
    for (auto k : kKnownAlgorithms) known = known || k == name;
    if (!known) return std::unexpected("signing method (alg) is unavailable.");
    // Without a provider's key set the RS256 and ES256 names fall to the refusal below. Beyond
    // this point a token is either the provider's or HS256, and the branches below rely on that.
    const bool provider = keys.idp != nullptr && (name == "RS256" || name == "ES256");
    if (name != "HS256" && !provider) return std::unexpected("invalid signing algorithm");

    // Time claims: the last failing one names the problem.
    std::string timeError;
    // The token has expired once now reaches the cut value: at now = 100, 100.9 is expired and 101
    // is not. An absent "exp" or a 0 passes here and is left to CheckExp.
    if (const auto exp = claims->find("exp"); exp != claims->end()) {
        if (!exp->is_number()) {
            timeError = "Token is expired";
        } else if (const double v = exp->get<double>(); v != 0 && !(now < WholeSeconds(v))) {
            timeError = "Token is expired";
        }
    }
    if (!notAfterNow(*claims, "iat", now)) timeError = "Token used before issued";
    if (!notAfterNow(*claims, "nbf", now)) timeError = "Token is not valid yet";

    // The signature decides last, and its failure replaces any time message.
    crypto::Base64Error berr{};
    const auto sig = crypto::Base64UrlDecode(tok.substr(d2 + 1), &berr);
    if (!sig) return std::unexpected("illegal base64 data at input byte " + std::to_string(berr.offset));
    if (provider) {
        // What was signed is the encoded text of the first two segments with the dot between them,
        // so it is taken from the token as received and not rebuilt from the parsed JSON.
        if (auto refused = verifyWithKeys(*header, name, tok.substr(0, d2), *sig, *keys.idp); !refused.empty())
            return std::unexpected(std::move(refused));
    } else {
        // The shared key is used only for HS256. The decoded signature is compared with the raw
        // MAC bytes, so a signature of another length cannot match.
        const auto mac = crypto::HmacSha256(keys.hmacKey, tok.substr(0, d2));
        if (!crypto::ConstantTimeEqual(*sig, std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())))
            return std::unexpected("signature is invalid");
    }
    // Reported only now, so a time message is given only for a token whose signature holds.
    if (!timeError.empty()) return std::unexpected(std::move(timeError));
    if (provider) {
        // Issuer and audience apply to provider tokens only. A configured issuer makes "iss"
        // mandatory: absent, of another type or different, it is refused alike.
        if (!keys.issuer.empty()) {
            const auto iss = claims->find("iss");
            if (iss == claims->end() || !iss->is_string() || iss->get_ref<const std::string&>() != keys.issuer)
                return std::unexpected("token has invalid issuer");
        }
        if (!keys.audience.empty() && !audienceNamed(*claims, keys.audience))
            return std::unexpected("token has invalid audience");
        // A provider names its user by "sub".
        if (const auto sub = claims->find("sub"); !claims->contains("id") && sub != claims->end() && sub->is_string())
            (*claims)["id"] = *sub;
    }
    return std::move(*claims);
}

// Closes what Verify lets through: an absent "exp" gives 400 here, and an "exp" of 0 gives 401.
// After Verify the type test finds nothing left, since a null or a text has already been refused
// there as expired.
std::optional<Refusal> CheckExp(const nlohmann::json& claims, int64_t now) {
    const auto exp = claims.find("exp");
    if (exp == claims.end() || exp->is_null()) return Refusal{400, "missing exp field"};
    if (!exp->is_number()) return Refusal{400, "exp must be float64 format"};
    if (WholeSeconds(exp->get<double>()) < now) return Refusal{401, "token is expired"};
    return std::nullopt;
}

std::optional<Refusal> CheckScope(const nlohmann::json& claims, std::string_view needed, bool requireScope) {
    const auto scope = claims.find("scope");
    if (scope == claims.end() || scope->is_null()) {
        if (!requireScope) return std::nullopt;
        return Refusal{403,
                       "token has no scope claim, which this service requires: the route needs " +
                           (needed.empty() ? std::string("a token without one") : std::string(needed)),
                       std::string(needed)};
    }
    // An empty `needed` skips the search, so a token with any scope claim, even an empty text, is
    // refused on such a route.
    if (scope->is_string() && !needed.empty()) {
        std::string_view granted = scope->get_ref<const std::string&>();
        while (!granted.empty()) {
            // Compares whole words. For "read write" and needed "write", the first round sees
            // "read" and drops 5 characters; the second finds no blank, so substr takes the rest
            // and it matches. Doubled blanks give empty words, which cannot equal `needed`.
            const size_t blank = granted.find(' ');
            if (granted.substr(0, blank) == needed) return std::nullopt;
            if (blank == std::string_view::npos) break;
            granted.remove_prefix(blank + 1);
        }
    }
    return Refusal{403,
                   needed.empty() ? std::string("insufficient scope: the route takes only tokens without a scope claim")
                                  : "insufficient scope: the route needs " + std::string(needed),
                   std::string(needed)};
}

JWTUser Identity(const nlohmann::json& claims, bool stateRequired) {
    JWTUser u;
    const auto id = claims.find("id");
    // The middleware relies on this throw: a provider token gets "id" from "sub" in Verify, so it
    // fails here only when neither is usable, or when an "id" of another type is present.
    if (id == claims.end() || !id->is_string()) throw std::runtime_error("claim \"id\" is not a text");
    u.ID = id->get<std::string>();
    const auto state = claims.find("state");
    // A missing state stays 0, which the middleware treats as not admitted. Null is not the same
    // as missing: it is not a number and throws.
    if (state == claims.end()) {
        if (stateRequired) throw std::runtime_error("claim \"state\" is missing");
    } else if (!state->is_number()) {
        throw std::runtime_error("claim \"state\" is not a number");
    } else {
        u.State = TruncState(state->get<double>());
    }
    // Optional: absent or null leaves Key empty, while another type throws.
    const auto key = claims.find("key");
    if (key != claims.end() && !key->is_null()) {
        if (!key->is_string()) throw std::runtime_error("claim \"key\" is not a text");
        u.Key = key->get<std::string>();
    }
    return u;
}

}  // namespace token

namespace {

// Every refusal of a token route is answered here, and only here.
// The printed lines are part of the service's fixed console output (what reads the console
// expects them on every refusal), so they stay word for word, "xxxxx" included.
void refuse(http::Context& c, const JwtSettings& s, const token::Refusal& r) {
    console::Println("HTTPStatusMessageFunc", r.message);
    c.SetHeader("WWW-Authenticate", "JWT realm=" + s.realm);
    c.Abort();
    console::Println("xxxxx");
    console::Println(r.message, r.code);
    json::Writer w;
    w.BeginObject().Key("status").Int(r.code).Key("token").String(r.message);
    // Tests whether a scope is set, not whether it is empty: CheckScope sets it to "" for a route
    // that needs none, and that refusal still gets the 403 answer. The others go through
    // ResultFail401 with their own code in "status".
    if (!r.scope) {
        w.EndObject();
        return ResultFail401(c, r.message, RawJson{w.Take()});
    }
    // A valid token without the route's scope: forbidden, not unauthenticated.
    w.Key("scope").String(*r.scope).EndObject();
    WriteResult(c, 403, HTTPResult{403, RawJson{w.Take()}, r.message});
}

// The outcome of the token steps up to the identity: the verified claims, or a refusal.
struct Verdict {
    // When this is not 0, `claims` is null, so the code must be tested before the claims are read.
    int code = 0;  // 0: verified
    std::string message;
    std::shared_ptr<const nlohmann::json> claims;
};
constexpr std::string_view kVerdictKey = "jwt.verdict";

Verdict verify(const JwtSettings& s, const http::Context& c) {
    auto tok = token::Lookup(c);
    if (!tok) return {401, tok.error(), nullptr};
    const int64_t now = token::NowUnix();
    // Held for this verification: a rotation may swap the set meanwhile.
    const std::shared_ptr<const jwks::KeySet> idp = s.jwks ? s.jwks->Keys() : nullptr;
    // The key struct holds views into the settings and a bare pointer to the set, so `s` and `idp`
    // must both outlive this call.
    auto claims = token::Verify(*tok, {s.key, idp.get(), s.issuer, s.audience}, now);
    if (!claims) return {401, claims.error(), nullptr};
    // Reads the clock again instead of reusing `now`, so the check is made against the time after
    // verification.
    if (auto r = token::CheckExp(*claims, token::NowUnix())) return {r->code, r->message, nullptr};
    return {0, {}, std::make_shared<const nlohmann::json>(std::move(*claims))};
}

}  // namespace

http::HandlerFunc UtilsJwt::MiddleFunc(std::string_view scope) const {
    // The handler holds a share of the settings, so it stays usable after the UtilsJwt that made
    // it is gone. The scope is copied because the caller's view may not last.
    return [s = jwt, scope = std::string(scope)](http::Context& c) {
        // Null when no head check ran for this request; the token is then verified here.
        const Verdict* early = c.GetAs<Verdict>(kVerdictKey);
        const Verdict v = early ? *early : verify(*s, c);
        if (v.code != 0) return refuse(c, *s, {v.code, v.message});
        c.Set(std::string(kClaimsKey), v.claims);
        // A claim of the wrong type throws: the engine's recovery answers 500.
        JWTUser user = token::Identity(*v.claims, false);
        // Read before `user` is moved into the context. Claims and identity are left on the
        // context even when the state or the scope is refused below.
        const bool admitted = user.State > 0;
        c.Set(s->identityKey, std::move(user));
        if (!admitted) return refuse(c, *s, {403, "you don't have permission to access this resource"});
        if (auto r = token::CheckScope(*v.claims, scope, s->requireScope)) return refuse(c, *s, *r);
    };
}

http::HeadCheck UtilsJwt::HeadCheck(std::string_view scope) const {
    return [s = jwt, scope = std::string(scope)](http::Context& c) {
        Verdict v = verify(*s, c);
        bool admitted = false;
        if (v.code == 0) {
            try {
                // Must ask the same questions as the middleware, state above 0 and scope granted,
                // or the early answer and the final one would differ. A change to one belongs in
                // the other.
                admitted = token::Identity(*v.claims, false).State > 0 &&
                           !token::CheckScope(*v.claims, scope, s->requireScope);
            } catch (const std::exception&) {
                // a claim of the wrong type: the middleware faults the same way
            }
        }
        // Stored for refusals too, so the middleware can answer with the same code and message. It
        // comes last because it moves the verdict the tests above read.
        c.Set(std::string(kVerdictKey), std::move(v));
        return admitted;
    };
}

Result<std::shared_ptr<UtilsJwt>> MakeUtilsJwt(const conf::AppConf& app) {
    JwtSettings s;
    s.realm = app.Jwt.Realm.empty() ? "wren" : app.Jwt.Realm;
    s.key = app.Jwt.Key;
    // Zero or a negative number keeps the default of 1 hour.
    if (app.Jwt.TimeoutHour > 0) s.timeoutHour = app.Jwt.TimeoutHour;
    // Required even when a JWKS file is configured, since HS256 tokens stay accepted beside the
    // provider's.
    if (s.key.empty()) return Fail("secret key is required");
    s.requireScope = app.Jwt.RequireScope;
    if (!app.Jwt.JwksFile.empty()) {
        // A key file that does not load stops the start-up here; once running, a bad change of the
        // file keeps the old keys instead.
        auto source = jwks::Source::Open(app.Jwt.JwksFile);
        if (!source) return Fail(Error::Wrap("jwt.jwksFile", source.error()));
        console::Println("jwt.jwksFile:", (*source)->Keys()->keys.size(), "keys in force from", app.Jwt.JwksFile);
        s.jwks = std::move(*source);
        s.issuer = app.Jwt.Issuer;
        s.audience = app.Jwt.Audience;
    }
    return std::make_shared<UtilsJwt>(std::move(s));
}

std::shared_ptr<UtilsJwt> NewUitlsJwt(const conf::AppConf& app) {
    auto j = MakeUtilsJwt(app);
    if (!j) {
        std::string message = timefmt::LocalStamp() + " JWT Error:" + j.error().Text() + "\n";
        // The reason alone does not say where the key comes from.
        if (app.Jwt.Key.empty())
            message +=
                "the token key is set by jwt.key in the configuration file, or by CONFIGER_JWT=realm#key#hours"
                " in the environment (wren -check -conf FILE lists what else is missing)\n";
        // Settings that cannot be used end the process here, so a caller always gets a non-null
        // pointer back.
        console::WriteErr(message);
        std::exit(1);
    }
    return *j;
}

}  // namespace wren::api
