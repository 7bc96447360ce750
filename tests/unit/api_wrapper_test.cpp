// The wrappers' decision table, the permission keys and the fault path, through a real socket.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "../support/captured_stdout.hpp"
#include "http_harness.hpp"
#include "token_signer.hpp"

namespace wren {
namespace {

using testing::Get;
using testing::Post;
using testing::Request;

// The expiry lies one hour ahead, in Unix seconds. It is returned as text because callers paste it
// into the claims as a bare JSON number.
std::string futureExp() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count() + 3600);
}

// The token is signed with the key of the test configuration. The line carries its own CRLF so
// that it can be spliced into the header block of a request.
std::string bearer(const std::string& claims) {
    return "Authorization: Bearer " + testing::HS256(claims, testing::TestConf().Jwt.Key) + "\r\n";
}

// Echoing the caller makes the identity taken from the token visible in the response body.
api::Reply echoUser(http::Context&, api::ApiSession& s) {
    if (!s.User) return Fail("no user");
    return api::Ok(*s.User);
}

void routes(api::ApiRouter& r) {
    r.GET("/value", [](http::Context&, api::ApiSession&) { return api::Ok(5); });
    r.GET("/error", [](http::Context&, api::ApiSession&) -> api::Reply { return Fail("id错误"); });
    r.GET("/coded500", [](http::Context&, api::ApiSession&) -> api::Reply { return api::NewError("坏了"); });
    // Value and error are both set here and in /both, to show that the error wins and 42 never
    // reaches the body.
    r.GET("/coded418", [](http::Context&, api::ApiSession&) {
        return api::ValueAndError(42, api::HTTPError{418, "teapot"});
    });
    r.GET("/both", [](http::Context&, api::ApiSession&) { return api::ValueAndError(42, Error("plain")); });
    r.GET("/nothing", [](http::Context&, api::ApiSession&) { return api::Reply{}; });
    // A null pointer still counts as a value: it is answered with errorNo 200 and a null result,
    // unlike the empty Reply of /nothing, which has no body at all.
    r.GET("/nullref", [](http::Context&, api::ApiSession&) { return api::Ok(std::shared_ptr<int>{}); });
    // The call at(3) on an empty vector throws std::out_of_range, so this stands for faults
    // derived from std::exception.
    r.GET("/fault", [](http::Context&, api::ApiSession&) {
        std::vector<int> none;
        return api::Ok(none.at(3));  // an invalid access
    });
    // A thrown string has no what(), so it needs handling of its own next to std::exception.
    r.GET("/faulttext", [](http::Context&, api::ApiSession&) -> api::Reply { throw std::string("boom"); });
    // On an open route the session has its service but no user. Both facts are folded into one
    // boolean.
    r.GET("/session",
          [](http::Context&, api::ApiSession& s) { return api::Ok(s.Svc != nullptr && !s.User.has_value()); });
    r.POSTJWT("/jwt/user", echoUser);
    r.POSTJWT("/jwt/error", [](http::Context&, api::ApiSession&) -> api::Reply { return Fail("jwt route failed"); });
    r.DeleteJWT("/jwt/delete", echoUser);
    r.GETJWT("/jwt/get", echoUser);
    r.POSTJWTKEY("/keyed", echoUser, {"k1", "k2"});
    r.GETJWTKEY("/keyed-none", echoUser, {});
    // The permission wrapper without the token middleware: no caller at all.
    r.Svc().Engine->Root().Handle("GET", "/keyed-open", {api::ResultJWTWrapperKey(echoUser, r.Svc(), {"k1"})});
}

class WrapperTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each test talks to its own server
    // with the routes above.
    testing::TestService server_{routes};
    uint16_t port() const { return server_.Port(); }
};

// Handler outcome -> response, as the decision table says.
TEST_F(WrapperTest, DecisionTable) {
    struct Case {
        const char* path;
        std::string body;
    };
    const Case cases[] = {
        {"/value", R"({"errorNo":200,"result":5,"errorDesc":""})"},
        {"/error", R"({"errorNo":500,"result":null,"errorDesc":"id错误"})"},
        {"/coded500", R"({"errorNo":500,"result":null,"errorDesc":"坏了"})"},
        {"/coded418", R"({"errorNo":418,"result":null,"errorDesc":"teapot"})"},
        {"/both", R"({"errorNo":500,"result":null,"errorDesc":"plain"})"},
        {"/nullref", R"({"errorNo":200,"result":null,"errorDesc":""})"},
        {"/session", R"({"errorNo":200,"result":true,"errorDesc":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = Request(port(), Get(c.path));
        // The HTTP status stays 200 even for the error rows; the outcome travels in errorNo, for
        // example 418 for /coded418.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    }
}

// Neither value nor error: status 200 and an empty body.
TEST_F(WrapperTest, NothingWritesEmptyBody) {
    const auto r = Request(port(), Get("/nothing"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("content-length"), "0");
}

// A fault becomes "系统异常" with the fault's text, the report lines are printed, and the
// next request on the same connection is served normally.
TEST_F(WrapperTest, FaultPath) {
    // One client serves all three exchanges, which is what proves that the connection outlives
    // both faults.
    testing::Client c(port());
    ::testing::internal::CaptureStdout();
    const auto r = c.Exchange(Get("/fault"));
    const auto t = c.Exchange(Get("/faulttext"));
    const std::string out = test::CapturedStdout();
    EXPECT_EQ(r.status, 200);
    // The text in the middle is the standard library's own message and varies between
    // implementations, so only the two ends are compared. The thrown "boom" is fixed and allows an
    // exact match.
    EXPECT_TRUE(r.body.starts_with(R"({"errorNo":500,"result":")")) << r.body;
    EXPECT_TRUE(r.body.ends_with(R"(","errorDesc":"系统异常"})")) << r.body;
    EXPECT_EQ(t.body, R"({"errorNo":500,"result":"boom","errorDesc":"系统异常"})");
    EXPECT_NE(out.find("recover success.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nboom\n"), std::string::npos) << out;
    EXPECT_NE(out.find("buf "), std::string::npos) << out;
    EXPECT_EQ(c.Exchange(Get("/value")).body, R"({"errorNo":200,"result":5,"errorDesc":""})");
}

// Token routes give the handler the caller; an error is printed before it is answered.
TEST_F(WrapperTest, JwtWrapperCarriesUser) {
    // The claims include exp, yet the echoed user has only id, state and key.
    const std::string claims = R"({"exp":)" + futureExp() + R"(,"id":"u1","state":2,"key":"k9"})";
    const auto r = Request(port(), Post("/jwt/user", "", bearer(claims)));
    EXPECT_EQ(r.body, R"({"errorNo":200,"result":{"id":"u1","state":2,"key":"k9"},"errorDesc":""})");
    EXPECT_EQ(Request(port(), Get("/jwt/get", bearer(claims))).body, r.body);
    // The bearer line ends with its own CRLF, so the extra one after it is the blank line that
    // closes the headers.
    EXPECT_EQ(Request(port(), "DELETE /jwt/delete HTTP/1.1\r\nHost: a\r\n" + bearer(claims) + "\r\n").body, r.body);

    ::testing::internal::CaptureStdout();
    const auto e = Request(port(), Post("/jwt/error", "", bearer(claims)));
    const std::string out = test::CapturedStdout();
    EXPECT_EQ(e.body, R"({"errorNo":500,"result":null,"errorDesc":"jwt route failed"})");
    EXPECT_NE(out.find("jwt route failed\n"), std::string::npos) << out;
}

// Permission keys: any listed key admits; others, an empty key and an empty list get 403.
TEST_F(WrapperTest, PermissionKeys) {
    const std::string exp = futureExp();
    auto claimsWithKey = [&](const char* key) {
        return R"({"exp":)" + exp + R"(,"id":"u1","state":1,"key":")" + key + R"("})";
    };
    // The caller holds the second listed key, so a check that looked only at the first would fail
    // here.
    const auto second = Request(port(), Post("/keyed", "", bearer(claimsWithKey("k2"))));
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, R"({"errorNo":200,"result":{"id":"u1","state":1,"key":"k2"},"errorDesc":""})");
    const std::string refused = R"({"errorNo":500,"result":null,"errorDesc":"您没有权限"})";
    // "K1" is refused although "k1" is listed: keys are compared with regard to case.
    for (const char* key : {"", "k3", "K1"}) {
        SCOPED_TRACE(key);
        const auto r = Request(port(), Post("/keyed", "", bearer(claimsWithKey(key))));
        // Unlike the handler errors above, a refusal changes the HTTP status itself, while errorNo
        // in the body remains 500.
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, refused);
    }
    // The token is valid and carries a key, so the refusal comes from the empty list alone: no
    // keys means nobody, not everybody.
    const auto noKeys = Request(port(), Get("/keyed-none", bearer(claimsWithKey("k1"))));
    EXPECT_EQ(noKeys.status, 403);
    EXPECT_EQ(noKeys.body, refused);
    // No caller on a route with keys: the fault path.
    const auto open = Request(port(), Get("/keyed-open"));
    EXPECT_EQ(open.status, 200);
    // The wrapper faults before the handler runs; had echoUser been reached, errorDesc would read
    // "no user".
    EXPECT_TRUE(open.body.ends_with(R"("errorDesc":"系统异常"})")) << open.body;
}

}  // namespace
}  // namespace wren
