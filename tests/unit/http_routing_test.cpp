// The engine's routing answers and the middleware chain order, through a real socket.
#include <gtest/gtest.h>

#include <fstream>

#include "../support/captured_stdout.hpp"
#include "http/router.hpp"
#include "http_harness.hpp"

namespace wren {
namespace {

using testing::Get;
using testing::Post;
using testing::Request;

api::Reply okHandler(http::Context&, api::ApiSession&) { return api::Ok(std::string("ok")); }

// The route shapes of the real table, with trivial handlers.
void tableRoutes(api::ApiRouter& r) {
    r.POSTJWT("/category/create", okHandler);
    r.POSTJWT("/category/delete/:id", okHandler);
    r.GET("/category/list", okHandler);
    r.GET("/category/detail/:id", [](http::Context& c, api::ApiSession&) { return api::Ok(c.Param("id")); });
    r.POST("/report/delete/:id", [](http::Context& c, api::ApiSession&) { return api::Ok(c.Param("id")); });
    r.POST("upload/image", okHandler);
    r.GET("/sync", okHandler);
}

class RoutingTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.Path() / "images");
        std::ofstream(dir_.Path() / "images" / "a.txt") << "hello";
        server_ = std::make_unique<testing::TestService>(tableRoutes, testing::TestConf(), nullptr,
                                                         (dir_.Path() / "images").string());
    }
    uint16_t port() const { return server_->Port(); }
    test::TempDir dir_;
    std::unique_ptr<testing::TestService> server_;
};

struct Case {
    const char* claim;
    std::string request;
    int status;
    std::string body;      // checked when not empty
    std::string location;  // checked when not empty
};

// Redirects, not-found answers and parameters, as registered.
TEST_F(RoutingTest, AnswersByTable) {
    const Case cases[] = {
        {"a trailing slash on a GET route redirects with 301", Get("/category/list/"), 301, "", "/category/list"},
        {"the redirect keeps the query", Get("/category/list/?page=2"), 301, "", "/category/list?page=2"},
        {"a trailing slash on a POST route redirects with 307", Post("/category/create/", ""), 307, "",
         "/category/create"},
        {"a missing trailing slash is added when only that form exists", Get("/asset/images"), 301, "",
         "/asset/images/"},
        {"a POST-only path asked with GET is not found (no 405)", Get("/category/create"), 404, "404 page not found",
         ""},
        {"an unknown path is not found", Get("/nowhere"), 404, "404 page not found", ""},
        {"paths match with letter case", Get("/Category/list"), 404, "404 page not found", ""},
        {"a parameter takes one segment", Get("/category/detail/abc"), 200,
         R"({"errorNo":200,"result":"abc","errorDesc":""})", ""},
        {"a parameter is percent-decoded", Get("/category/detail/a%20b"), 200,
         R"({"errorNo":200,"result":"a b","errorDesc":""})", ""},
        {"a parameter never spans two segments", Get("/category/detail/a/b"), 404, "404 page not found", ""},
        {"a group path without leading slash lands below the root", Post("/upload/image", ""), 200,
         R"({"errorNo":200,"result":"ok","errorDesc":""})", ""},
        {"report routes need no token", Post("/report/delete/42", ""), 200,
         R"({"errorNo":200,"result":"42","errorDesc":""})", ""},
        {"a malformed escape in the path is a bad request", Get("/category/detail/%zz"), 400, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claim);
        const auto r = Request(port(), c.request);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
        if (!c.location.empty()) {
            EXPECT_EQ(r.Header("location"), c.location);
        }
        if (c.status == 404) {
            EXPECT_EQ(r.Header("content-type"), "text/plain");
        }
    }
}

// A preflight from another site ends in the CORS step with 204 and the four headers, on
// any path; without "Origin" it is an ordinary request.
TEST_F(RoutingTest, PreflightAnswers204WithFourHeaders) {
    for (const char* path : {"/category/create", "/no/such/route"}) {
        SCOPED_TRACE(path);
        const auto r = Request(port(), "OPTIONS " + std::string(path) +
                                           " HTTP/1.1\r\nHost: api.local\r\nOrigin: http://other.site\r\n\r\n");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 204);
        EXPECT_EQ(r.Header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS");
        EXPECT_EQ(r.Header("access-control-allow-headers"), "Origin,Content-Length,Content-Type,Authorization");
        EXPECT_EQ(r.Header("access-control-max-age"), "43200");
        EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
        EXPECT_FALSE(r.Has("content-length"));
        EXPECT_EQ(r.body, "");
    }
    const auto plain = Request(port(), "OPTIONS /category/create HTTP/1.1\r\nHost: api.local\r\n\r\n");
    EXPECT_EQ(plain.status, 404);
    EXPECT_FALSE(plain.Has("access-control-allow-origin"));
}

// CORS: same-host origins pass untouched, foreign ones get "*" on API routes, and static
// files never carry CORS headers.
TEST_F(RoutingTest, CorsHeadersByOrigin) {
    const auto foreign = Request(port(), Get("/category/list", "Origin: https://other.site\r\n"));
    EXPECT_EQ(foreign.Header("access-control-allow-origin"), "*");
    const auto same = Request(port(),
                              "GET /category/list HTTP/1.1\r\nHost: api.local:8080\r\n"
                              "Origin: https://api.local:8080\r\n\r\n");
    EXPECT_EQ(same.status, 200);
    EXPECT_FALSE(same.Has("access-control-allow-origin"));
    const auto file = Request(port(), Get("/asset/images/a.txt", "Origin: https://other.site\r\n"));
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "hello");
    EXPECT_FALSE(file.Has("access-control-allow-origin"));
    const auto missing = Request(port(), Get("/asset/images/none.txt", "Origin: https://other.site\r\n"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found");
    EXPECT_FALSE(missing.Has("access-control-allow-origin"));
}

// The request logger prints " =>%15s=> path" with the client address chosen from the
// forwarding headers, also for a request the token middleware refuses; static files and
// not-found answers print only the access log.
TEST_F(RoutingTest, RequestLoggerLines) {
    ::testing::internal::CaptureStdout();
    // One connection, so one I/O thread: its batch of lines is written after an answer, so
    // a last request is answered only after the lines of those before it are out.
    testing::Client c(port());
    c.Exchange(Get("/category/list?page=1", "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n"));
    c.Exchange(Get("/sync", "X-Real-IP: 10.9.8.7\r\n"));
    c.Exchange(Post("/category/delete/1", ""));
    c.Exchange(Get("/asset/images/a.txt"));
    c.Exchange(Get("/category/detail/a%0A%20=>%20forged"));
    c.Exchange(Get("/nowhere"));
    const std::string out = test::CapturedStdout();
    // A decoded control character cannot start a line of its own.
    EXPECT_NE(out.find(" =>      127.0.0.1=> /category/detail/a\\x0a => forged\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" =>       10.0.0.1=> /category/list\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" =>       10.9.8.7=> /sync\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" =>      127.0.0.1=> /category/delete/1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("=> /asset/images/a.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("\"/asset/images/a.txt\""), std::string::npos) << out;  // the access log line
}

// Keep-alive: several requests, pipelined or not, on one connection.
TEST_F(RoutingTest, KeepAliveAndPipelining) {
    testing::Client c(port());
    EXPECT_EQ(c.Exchange(Get("/sync")).status, 200);
    c.Send(Get("/nowhere") + Get("/category/detail/x"));
    EXPECT_EQ(c.Read().status, 404);
    const auto second = c.Read();
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, R"({"errorNo":200,"result":"x","errorDesc":""})");
    const auto last = c.Exchange("GET /sync HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(last.Header("connection"), "close");
    EXPECT_TRUE(c.PeerClosed());
}

// A body announced with "Expect: 100-continue" is asked for before it is sent.
TEST_F(RoutingTest, ExpectContinue) {
    testing::Client c(port());
    c.Send("POST /report/delete/7 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    const auto interim = c.Read();
    EXPECT_EQ(interim.status, 100);
    c.Send("abc");
    EXPECT_EQ(c.Read().body, R"({"errorNo":200,"result":"7","errorDesc":""})");
}

// The route tree: static over parameter over catch-all; duplicates refused at start-up.
TEST(Router, MatchesAndRefusesDuplicates) {
    http::Router r;
    auto add = [&](const char* m, const char* p) { r.Add(http::Route{m, p, {}, true}); };
    add("GET", "/a/b");
    add("GET", "/a/:id");
    add("GET", "/f/*path");
    add("GET", "/");
    http::Params ps;
    EXPECT_EQ(r.Find("GET", "/a/b", ps)->pattern, "/a/b");
    ps.clear();
    EXPECT_EQ(r.Find("GET", "/a/c", ps)->pattern, "/a/:id");
    EXPECT_EQ(ps.at(0).second, "c");
    ps.clear();
    EXPECT_EQ(r.Find("GET", "/f/x/y", ps)->pattern, "/f/*path");
    EXPECT_EQ(ps.at(0).second, "/x/y");
    ps.clear();
    EXPECT_EQ(r.Find("GET", "/", ps)->pattern, "/");
    EXPECT_EQ(r.Find("GET", "/a/", ps), nullptr);
    EXPECT_EQ(r.Find("POST", "/a/b", ps), nullptr);
    EXPECT_THROW(add("GET", "/a/b"), std::invalid_argument);
    EXPECT_THROW(add("GET", "/a/:other"), std::invalid_argument);
}

}  // namespace
}  // namespace wren
