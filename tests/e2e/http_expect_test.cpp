// Requests that ask before sending their body ("Expect: 100-continue"), through the real
// binary: one refused from its head gets its usual answer at once, no 100 Continue, and
// the connection closes without a body byte read; one that will be served is told to go on.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "../support/image_fixtures.hpp"
#include "support/raw_conn.hpp"
#include "support/wren_service.hpp"

namespace wren::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBoundary = "----wrenExpectBoundary";
constexpr std::string_view kNoToken =
    R"({"errorNo":401,"result":{"status":401,"token":"cookie token is empty"},"errorDesc":"cookie token is empty"})";

std::string head(const std::string& method, const std::string& path, const std::string& fields, uint64_t length) {
    return method + " " + path + " HTTP/1.1\r\nHost: a\r\n" + fields + "Content-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

std::string withoutDate(const std::string& answer) {
    static const std::regex date("Date: [^\r]*\r\n");
    return std::regex_replace(answer, date, "");
}

// An editor's token whose scope claim grants only `scope`.
std::string scopedToken(const char* scope) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return SignToken({{"id", "editor"}, {"state", 1}, {"exp", now + 3600}, {"scope", scope}});
}

// Refusals settled from the head. Each is asked with "Expect: 100-continue" and no body
// byte is ever sent: the answer must come anyway, be the one the same request gets
// with its body (apart from the Date), say Connection: close, and the connection end.
TEST(ExpectContinue, RefusedFromTheHeadAnswersAtOnceAndCloses) {
    WREN_START_SERVICE(s, "expect_refused");
    const std::string form = fmt::format("Content-Type: multipart/form-data; boundary={}\r\n", kBoundary);
    const std::string json = "Content-Type: application/json\r\n";
    struct Case {
        const char* claim;
        std::string method, path, fields;
        uint64_t length;
        std::string_view bodyEnd;  // how the answer ends
        bool byLength = false;     // refused for its Content-Length, which the whole request keeps
    };
    const Case cases[] = {
        {"a token-less image upload of 60 MB", "POST", "/upload/image", form, 60'000'000, kNoToken},
        {"a token-less file upload", "POST", "/upload/file", form, 1'000'000, kNoToken},
        {"a token-less JSON write", "POST", "/category/create", json, 5000, kNoToken},
        {"a bad token on a JSON write", "POST", "/category/create", json + "Authorization: Bearer abc\r\n", 5000,
         R"(,"errorDesc":"token contains an invalid number of segments"})"},
        {"an image upload of 60 MB by a token without the uploads scope", "POST", "/upload/image",
         form + "Authorization: Bearer " + scopedToken("content:write") + "\r\n", 60'000'000,
         R"(,"errorDesc":"insufficient scope: the route needs uploads"})"},
        {"an unknown route", "POST", "/nope", json, 5000, "\r\n\r\n404 page not found"},
        {"a route asked with another method", "POST", "/category/list", json, 5000, "\r\n\r\n404 page not found"},
        {"a JSON body over the limit by its Content-Length", "POST", "/category/create",
         json + "Authorization: Bearer " + EditorToken() + "\r\n", (16u << 20) + 1, "413 Request Entity Too Large",
         true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.claim);
        auto c = RawConn::Open(s.Port());
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->Send(head(k.method, k.path, k.fields + "Expect: 100-continue\r\n", k.length)));
        const std::string answer = c->Read(5s);
        EXPECT_TRUE(c->Closed()) << "the connection waits for a body it will not use";
        EXPECT_FALSE(answer.starts_with("HTTP/1.1 100")) << answer.substr(0, 300);
        EXPECT_TRUE(answer.ends_with(k.bodyEnd)) << answer.substr(0, 400);
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer.substr(0, 300);

        // The same request sent whole, without asking: the same answer.
        const std::string body(std::min<uint64_t>(k.length, 5000), 'x');
        const std::string whole = HttpClient::Raw(
            "127.0.0.1", s.Port(),
            head(k.method, k.path, k.fields + "Connection: close\r\n", k.byLength ? k.length : body.size()) + body);
        EXPECT_EQ(withoutDate(answer), withoutDate(whole));
    }
}

// An open write over its allowance is refused from its head too: 429 at once, no 100
// Continue, and its body never read; one refused for its length spends none of it.
TEST(ExpectContinue, OpenWriteOverItsAllowanceAnswersAtOnce) {
    WREN_START_SERVICE(s, "expect_allowance",
                       WrenExtras{.yaml = "access: {openReportWrites: true, openWritesPerMinute: 1}\n"});
    const std::string json = "Content-Type: application/json\r\n";
    // Refused for its declared length, from the head too: that takes no allowance.
    const std::string tooLong = HttpClient::Raw(
        "127.0.0.1", s.Port(), head("POST", "/report/create", json + "Connection: close\r\n", 10 << 20));
    ASSERT_TRUE(tooLong.starts_with("HTTP/1.1 413")) << tooLong.substr(0, 300);
    const std::string body = R"({"title":"first"})";
    const std::string spent = HttpClient::Raw(
        "127.0.0.1", s.Port(), head("POST", "/report/create", json + "Connection: close\r\n", body.size()) + body);
    ASSERT_TRUE(spent.starts_with("HTTP/1.1 200")) << spent.substr(0, 300);
    auto c = RawConn::Open(s.Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(head("POST", "/report/create", json + "Expect: 100-continue\r\n", 5000)));
    const std::string answer = c->Read(5s);
    EXPECT_TRUE(c->Closed()) << "the connection waits for a body it will not use";
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 429")) << answer.substr(0, 300);
    EXPECT_NE(answer.find("\r\nRetry-After: "), std::string::npos) << answer.substr(0, 300);
    EXPECT_TRUE(answer.ends_with(R"("errorNo":429,"result":null,"errorDesc":"请求过于频繁，请稍后再试"})"))
        << answer.substr(0, 400);
}

// Without Expect, a refused body is read and dropped as before, and the connection is
// kept for the next request.
TEST(ExpectContinue, RefusedWithoutExpectKeepsTheConnection) {
    WREN_START_SERVICE(s, "expect_absent");
    auto c = RawConn::Open(s.Port());
    ASSERT_TRUE(c);
    const std::string body(5000, 'x');
    ASSERT_TRUE(c->Send(head("POST", "/category/create", "Content-Type: application/json\r\n", body.size()) + body));
    const std::string refused = c->Read(5s, kNoToken);
    EXPECT_TRUE(refused.ends_with(kNoToken)) << refused.substr(0, 300);
    EXPECT_EQ(refused.find("Connection: close"), std::string::npos) << refused.substr(0, 300);
    ASSERT_TRUE(c->Send("GET /nope HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::string next = c->Read(5s, "404 page not found");
    EXPECT_TRUE(next.starts_with("HTTP/1.1 404")) << next.substr(0, 300);
    EXPECT_FALSE(c->Closed());
}

// An upload with a good token is told to go on, and its body is then served.
TEST(ExpectContinue, AdmittedUploadGetsContinue) {
    WREN_START_SERVICE(s, "expect_admitted");
    const std::string body = fmt::format(
        "--{0}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n"
        "Content-Type: image/png\r\n\r\n{1}\r\n--{0}--\r\n",
        kBoundary, wren::test::images::Make(16, 16, ".png"));
    auto c = RawConn::Open(s.Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->Send(head("POST", "/upload/image",
                     fmt::format("Content-Type: multipart/form-data; boundary={}\r\nAuthorization: Bearer {}\r\n"
                                 "Expect: 100-continue\r\n",
                                 kBoundary, EditorToken()),
                     body.size())));
    EXPECT_EQ(c->Read(5s, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c->Send(body));
    const std::string answer = c->Read(10s, R"("errorDesc":""})");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 300);
    EXPECT_NE(answer.find(R"({"errorNo":200,"result":{"path":"images/)"), std::string::npos) << answer.substr(0, 400);
    EXPECT_FALSE(c->Closed());
}

}  // namespace
}  // namespace wren::e2e
