// Token lookup, verification, expiry, identity and admission, through a real socket; each
// refusal message and code once.
#include <gtest/gtest.h>

#include <chrono>

#include "../support/captured_stdout.hpp"
#include "api/jwt_token.hpp"
#include "http_harness.hpp"
#include "token_signer.hpp"

namespace wren {
namespace {

using testing::HS256;
using testing::Post;
using testing::Request;

// Tokens must be signed with the test configuration's own key to get past the signature check. A
// row that wants a signature failure signs with another string instead.
const std::string kKey = testing::TestConf().Jwt.Key;

// Reads the system clock rather than a steady one, because "exp", "iat" and "nbf" count seconds
// since the Unix epoch.
int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
// `extra` is pasted in unescaped right after the id, so it must be empty or start with a comma. An
// offset of -10 gives a token that expired ten seconds ago, and the default leaves an hour, far
// longer than the test runs.
std::string claims(const std::string& extra, int64_t expOffset = 3600) {
    return R"({"exp":)" + std::to_string(now() + expOffset) + R"(,"id":"u1")" + extra + "}";
}
// `code` goes only into the inner status, while "errorNo" stays 401 even for codes 400 and 403.
// The message appears twice and is not escaped, so it must not hold a double quote.
std::string refusal(int code, const std::string& msg) {
    return R"({"errorNo":401,"result":{"status":)" + std::to_string(code) + R"(,"token":")" + msg +
           R"("},"errorDesc":")" + msg + R"("})";
}
// The key is fixed as empty because no admitted row carries a "key" claim.
std::string admitted(int state) {
    return R"({"errorNo":200,"result":{"id":"u1","state":)" + std::to_string(state) + R"(,"key":""},"errorDesc":""})";
}

class JwtTest : public ::testing::Test {
protected:
    // The handler echoes the session's user, so an admitted answer also shows which identity was
    // read from the claims. GoogleTest builds a new fixture, and so a new server, for each TEST_F.
    testing::TestService server_{[](api::ApiRouter& r) {
        r.POSTJWT("/who", [](http::Context&, api::ApiSession& s) { return api::Ok(s.User); });
    }};
};

struct Case {
    const char* claim;
    std::string target;   // path and query
    std::string headers;  // extra header lines
    // The HTTP status, not the code in the body: refusals travel as 200, and only the rows with
    // faulty claim types or a missing id expect 500.
    int status;
    std::string body;  // exact; "*" accepts any refusal with code 401
};

// Every source, refusal and admission rule, one row each.
TEST_F(JwtTest, TokenCases) {
    const std::string good = HS256(claims(R"(,"state":1)"), kKey);
    // An hour ahead, as text for splicing into JSON: too early as "iat" or "nbf", but still good
    // as the "exp" of the row without an id.
    const std::string t0 = std::to_string(now() + 3600);
    // Rows with two faults pin the order of the checks: a wrong key on an expired token must
    // report the signature, and a future "iat" with a future "nbf" must report the latter.
    // Messages are compared exactly, capitals included: a past "exp" gives "Token is expired", an
    // "exp" of 0 gives "token is expired".
    const Case cases[] = {
        {"no token at all names the cookie", "/who", "", 200, refusal(401, "cookie token is empty")},
        {"a lower-case scheme is not read from the header", "/who", "Authorization: bearer " + good + "\r\n", 200,
         refusal(401, "cookie token is empty")},
        {"a valid header token is admitted", "/who", "Authorization: Bearer " + good + "\r\n", 200, admitted(1)},
        {"a valid query token is admitted", "/who?token=" + good, "", 200, admitted(1)},
        {"a valid cookie token is admitted", "/who", "Cookie: a=b; jwt=" + good + "\r\n", 200, admitted(1)},
        {"the header wins over a bad query token", "/who?token=bad", "Authorization: Bearer " + good + "\r\n", 200,
         admitted(1)},
        {"two segments", "/who?token=abc.def", "", 200, refusal(401, "token contains an invalid number of segments")},
        {"a header that is not base64url", "/who?token=%21%21.e30.x", "", 200,
         refusal(401, "illegal base64 data at input byte 0")},
        {"a scheme left inside the token", "/who", "Authorization: Bearer bearer x.y.z\r\n", 200,
         refusal(401, "tokenstring should not contain 'bearer '")},
        {"claims that are not JSON", "/who?token=" + testing::SignToken(R"({"alg":"HS256"})", "{nope", kKey), "", 200,
         "*"},
        {"claims with a number beyond a double's range",
         "/who?token=" + testing::SignToken(R"({"alg":"HS256"})", R"({"n":44444e44444})", kKey), "", 200, "*"},
        {"no alg", "/who?token=" + testing::SignToken(R"({"typ":"JWT"})", claims(""), kKey), "", 200,
         refusal(401, "signing method (alg) is unspecified.")},
        {"an unknown alg", "/who?token=" + testing::SignToken(R"({"alg":"XS1"})", claims(""), kKey), "", 200,
         refusal(401, "signing method (alg) is unavailable.")},
        {"HS512 validly signed",
         "/who?token=" + testing::SignToken(R"({"alg":"HS512"})", claims(R"(,"state":1)"), kKey, EVP_sha512()), "", 200,
         refusal(401, "invalid signing algorithm")},
        {"another key, even when expired", "/who?token=" + HS256(claims(R"(,"state":1)", -10), "other"), "", 200,
         refusal(401, "signature is invalid")},
        {"expired", "/who?token=" + HS256(claims(R"(,"state":1)", -10), kKey), "", 200,
         refusal(401, "Token is expired")},
        {"issued in the future", "/who?token=" + HS256(claims(R"(,"state":1,"iat":)" + t0), kKey), "", 200,
         refusal(401, "Token used before issued")},
        {"not valid yet", "/who?token=" + HS256(claims(R"(,"state":1,"nbf":)" + t0), kKey), "", 200,
         refusal(401, "Token is not valid yet")},
        {"several time failures: the last one named",
         "/who?token=" + HS256(claims(R"(,"iat":)" + t0 + R"(,"nbf":)" + t0), kKey), "", 200,
         refusal(401, "Token is not valid yet")},
        {"no exp", "/who?token=" + HS256(R"({"id":"u1","state":1})", kKey), "", 200, refusal(400, "missing exp field")},
        {"exp of 0", "/who?token=" + HS256(R"({"exp":0,"id":"u1","state":1})", kKey), "", 200,
         refusal(401, "token is expired")},
        {"state 0.9 truncates to 0", "/who?token=" + HS256(claims(R"(,"state":0.9)"), kKey), "", 200,
         refusal(403, "you don't have permission to access this resource")},
        {"no state counts as 0", "/who?token=" + HS256(claims(""), kKey), "", 200,
         refusal(403, "you don't have permission to access this resource")},
        {"state beyond 32 bits is the most negative", "/who?token=" + HS256(claims(R"(,"state":1e12)"), kKey), "", 200,
         refusal(403, "you don't have permission to access this resource")},
        {"state 1.5 is admitted as 1", "/who?token=" + HS256(claims(R"(,"state":1.5)"), kKey), "", 200, admitted(1)},
        {"no id: a fault", "/who?token=" + HS256(R"({"exp":)" + t0 + R"(,"state":1})", kKey), "", 500, ""},
        {"a text state: a fault", "/who?token=" + HS256(claims(R"(,"state":"1")"), kKey), "", 500, ""},
        {"a numeric key: a fault", "/who?token=" + HS256(claims(R"(,"state":1,"key":5)"), kKey), "", 500, ""},
    };
    for (const auto& c : cases) {
        // All rows share the same assertions, so the trace is what tells which one failed.
        SCOPED_TRACE(c.claim);
        const auto r = Request(server_.Port(), Post(c.target, "", c.headers));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status);
        if (c.body == "*") {
            // Only the envelope up to the start of the message is fixed here, so the wording for
            // unreadable claims may change without breaking the test.
            EXPECT_TRUE(r.body.starts_with(R"({"errorNo":401,"result":{"status":401,"token":")")) << r.body;
        } else {
            EXPECT_EQ(r.body, c.body);
        }
        // Looks at the outer "errorNo", so refusals with inner codes 400 and 403 also count and
        // must carry the challenge header. A "*" row has no such text in its expected body and is
        // therefore tested separately below.
        const bool refused = c.status == 200 && c.body.find("\"errorNo\":401") != std::string::npos;
        EXPECT_EQ(r.Header("www-authenticate"), refused || c.body == "*" ? "JWT realm=test zone" : "");
    }
}

// A refusal prints its lines: the message first, then "xxxxx", then message and code.
TEST_F(JwtTest, RefusalLines) {
    ::testing::internal::CaptureStdout();
    // The server runs in this process, so its output can be captured here. Capture has to begin
    // before the request is sent.
    Request(server_.Port(), Post("/who", ""));
    const std::string out = test::CapturedStdout();
    EXPECT_NE(out.find("HTTPStatusMessageFunc cookie token is empty\nxxxxx\ncookie token is empty 401\n"),
              std::string::npos)
        << out;
}

// An empty key cannot verify anything: the process ends with status 1, says why, and names
// the setting and the variable that give the key.
TEST(JwtSetup, EmptyKeyEndsTheProcess) {
    // This style runs the test binary anew for the child instead of only forking, which matters
    // because other tests in the binary may start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    conf::AppConf app;
    // Runs in a child process, and the pattern is matched against what the child writes to stderr.
    EXPECT_EXIT(api::NewUitlsJwt(app), ::testing::ExitedWithCode(1),
                "JWT Error:secret key is required\nthe token key is set by jwt.key .* CONFIGER_JWT=realm#key#hours");
    // The same empty key through the variant that returns its failure, so this process lives on to
    // check it.
    ASSERT_FALSE(api::MakeUtilsJwt(app).has_value());
    app.Jwt.Key = "k";
    EXPECT_EQ(api::MakeUtilsJwt(app).value()->Settings().realm, "wren");  // the default realm
}

// Whole seconds and state truncation at their limits.
TEST(JwtRules, Truncation) {
    // Truncation goes toward zero; rounding down would give -2.
    EXPECT_EQ(api::token::TruncState(-1.9), -1);
    // Above INT32_MAX as a double, but in range once the fraction is dropped.
    EXPECT_EQ(api::token::TruncState(2147483647.9), 2147483647);
    // One past the maximum does not saturate at the top but becomes the most negative value, which
    // is why a token with state 1e12 is refused above.
    EXPECT_EQ(api::token::TruncState(2147483648.0), INT32_MIN);
    EXPECT_EQ(api::token::TruncState(-2147483649.0), INT32_MIN);
    // Unlike the state, seconds too large for the type saturate at the maximum.
    EXPECT_EQ(api::token::WholeSeconds(1e300), INT64_MAX);
    EXPECT_EQ(api::token::WholeSeconds(12.9), 12);
}

// Verification at a fixed clock: the boundary second of "exp" is already expired.
TEST(JwtRules, ExpiryBoundary) {
    const std::string tok = HS256(R"({"exp":1000,"id":"u"})", kKey);
    // A token is good only while the clock is below "exp". This one has no state and still
    // verifies, so admission by state is a separate step from Verify.
    EXPECT_TRUE(api::token::Verify(tok, kKey, 999).has_value());
    EXPECT_EQ(api::token::Verify(tok, kKey, 1000).error(), "Token is expired");
    // The fraction is dropped before comparing: 1000.7 counts as 1000, so the token is expired at
    // 1000 although 1000 is less than 1000.7.
    const std::string fractional = HS256(R"({"exp":1000.7,"id":"u"})", kKey);
    EXPECT_EQ(api::token::Verify(fractional, kKey, 1000).error(), "Token is expired");
}

}  // namespace
}  // namespace wren
