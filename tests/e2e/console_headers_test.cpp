// The editor's console's page policy on every answer for its addresses, through the real
// binary: those its files' route makes and those made before it (the redirect of the bare
// path, a wrong method, a preflight, the engine's refusals of a request it cannot serve).
#include <gtest/gtest.h>

#include <string>

#include "support/wren_service.hpp"

namespace wren::e2e {
namespace {

constexpr std::string_view kPolicy = "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n";
constexpr std::string_view kNoSniff = "X-Content-Type-Options: nosniff\r\n";

TEST(ConsoleHeaders, EveryAnswerForItsAddresses) {
    WREN_START_SERVICE(svc, "console_headers",
                       WrenExtras{.yaml = "admin: {dir: '" + std::string(WREN_SOURCE_DIR) + "/web/admin'}\n"});
    struct Case {
        const char* claim;
        std::string request;  // without the closing empty line
        std::string status;
        bool policy;
    };
    const Case cases[] = {
        {"a file of the console", "GET /admin/ HTTP/1.1", "200", true},
        {"the bare path, redirected", "GET /admin HTTP/1.1", "301", true},
        {"the bare path with a query, redirected", "GET /admin?x=1 HTTP/1.1", "301", true},
        {"a wrong method", "POST /admin/index.html HTTP/1.1\r\nContent-Length: 0", "404", true},
        {"a preflight",
         "OPTIONS /admin/index.html HTTP/1.1\r\nOrigin: http://elsewhere.test\r\nAccess-Control-Request-Method: GET",
         "204", true},
        {"two Host fields", "GET /admin/ HTTP/1.1\r\nHost: u", "400", true},
        {"a target that does not decode", "GET /admin/%zz HTTP/1.1", "400", true},
        {"a length over the limit", "POST /admin/x HTTP/1.1\r\nContent-Length: 99999999999", "413", true},
        // Other addresses keep their answers as they were.
        {"a path that only begins like it", "GET /administrator HTTP/1.1", "404", false},
        {"an API route with two Host fields", "GET /category/list HTTP/1.1\r\nHost: u", "400", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claim);
        const std::string answer = HttpClient::Raw("127.0.0.1", svc.Port(),
                                                   c.request + "\r\nHost: t\r\nConnection: close\r\n\r\n");
        const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 " + c.status)) << head;
        EXPECT_EQ(head.find(kPolicy) != std::string::npos, c.policy) << head;
        EXPECT_EQ(head.find(kNoSniff) != std::string::npos, c.policy) << head;
    }
}

}  // namespace
}  // namespace wren::e2e
