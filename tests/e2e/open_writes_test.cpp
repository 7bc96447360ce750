// Writes that need no token, through the real service: a small body limit of their own,
// decided from the head, and a per-address allowance per minute; token routes keep theirs.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/answers.hpp"
#include "support/wren_service.hpp"

using namespace wren::e2e;
using nlohmann::json;

namespace {

constexpr const char* kCat = "65a000000000000000000001";
constexpr const char* kTooLarge = "\r\n\r\n413 Request Entity Too Large";
constexpr const char* kTooMany = R"({"errorNo":429,"result":null,"errorDesc":"请求过于频繁，请稍后再试"})";

// A report whose JSON body is `bytes` long.
std::string reportOf(size_t bytes) {
    const std::string frame = R"({"projectName":""})";
    return R"({"projectName":")" + std::string(bytes - frame.size(), 'r') + R"("})";
}

std::string postHead(const std::string& path, const std::string& extra) {
    return "POST " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + extra;
}

int statusOf(const std::string& answer) {
    return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// What the service answers to `body` sent in one chunk, so no length is declared up front.
std::string chunked(WrenService& svc, const std::string& path, const std::string& body) {
    return HttpClient::Raw("127.0.0.1", svc.Port(),
                           postHead(path, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n") +
                               fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n\r\n",
                           10000);
}

// Above the open limit a body without a token is refused with 413 from its head (declared
// or chunked); the re-opened routes, uploads included, are held to the same limit; token
// routes still take their large bodies; http.maxOpenBodyBytes moves the limit.
TEST(OpenWrites, BodyLimitWithoutToken) {
    WREN_START_SERVICE(
        svc, "open_body",
        WrenExtras{.yaml = "access: {openReportWrites: true, openUploads: true, openWritesPerMinute: 0}\n"});
    const std::string big = reportOf(65 << 10);
    struct Case {
        const char* claim;
        std::string path, type;
    };
    const Case refused[] = {
        {"a report filed", "/report/create", "application/json"},
        {"a report changed on a re-opened route", "/report/update", "application/json"},
        {"a file uploaded on a re-opened route", "/upload/file", "multipart/form-data; boundary=b"},
    };
    for (const Case& c : refused) {
        // Declared: nothing of the body is read before the answer.
        const std::string declared = HttpClient::Raw(
            "127.0.0.1", svc.Port(),
            postHead(c.path,
                     "Content-Type: " + c.type + "\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n"));
        EXPECT_EQ(statusOf(declared), 413) << c.claim << declared.substr(0, 200);
        EXPECT_TRUE(declared.ends_with(kTooLarge)) << c.claim << declared.substr(0, 200);
    }
    const std::string chunkedAnswer = chunked(svc, "/report/create", big);
    EXPECT_EQ(statusOf(chunkedAnswer), 413) << chunkedAnswer.substr(0, 200);
    EXPECT_EQ(Envelope(svc.Http().Get("/report/list"))["result"]["total"], 0);

    // Just under the limit a report is filed.
    const json filed = Envelope(svc.Http().Post("/report/create", reportOf((64 << 10) - 1)));
    EXPECT_EQ(filed["errorNo"], 200) << filed.dump().substr(0, 200);
    // A token route takes a mebibyte.
    const json article = Envelope(svc.PostAsEditor(
        "/article/create",
        fmt::format(R"({{"cid":"{}","title":"t","content":"{}","sort":0}})", kCat, std::string(1 << 20, 'c'))));
    EXPECT_EQ(article["errorNo"], 200) << article.dump().substr(0, 200);

    WREN_START_SERVICE(wider, "open_body_wide", WrenExtras{.http = "maxOpenBodyBytes: 131072"});
    const json wide = Envelope(wider.Http().Post("/report/create", big));
    EXPECT_EQ(wide["errorNo"], 200) << wide.dump().substr(0, 200);
}

// Write routes without a token share one allowance per client address: past it they answer
// 429 with Retry-After and the service's envelope, and nothing is stored; a forwarding
// header does not make a new client; reads and token routes are not limited; 0 turns it off.
TEST(OpenWrites, RateLimitPerAddress) {
    WREN_START_SERVICE(
        svc, "open_rate",
        WrenExtras{.yaml = "access: {openReportWrites: true, openMaintenance: true, openWritesPerMinute: 3}\n"});
    for (int i = 0; i < 3; ++i) {
        const json ok = Envelope(svc.Http().Post("/report/create", R"({"projectName":"p"})"));
        EXPECT_EQ(ok["errorNo"], 200) << i << ok.dump();
    }
    struct Case {
        const char* claim;
        HttpRequest req;
    };
    const Case limited[] = {
        {"a fourth report",
         {"POST", "/report/create", {{"Content-Type", "application/json"}}, R"({"projectName":"p"})"}},
        {"a forwarding header names another client",
         {"POST",
          "/report/create",
          {{"Content-Type", "application/json"}, {"X-Forwarded-For", "203.0.113.9"}},
          R"({"projectName":"p"})"}},
        {"a re-opened report route",
         {"POST", "/report/update", {{"Content-Type", "application/json"}}, R"({"_id":"x"})"}},
        {"a re-opened maintenance route", {"GET", "/sync", {}, {}}},
    };
    for (const Case& c : limited) {
        const auto r = svc.Http().Send(c.req);
        ASSERT_TRUE(r) << c.claim;
        EXPECT_EQ(r->status, 429) << c.claim << r->body;
        EXPECT_EQ(r->body, kTooMany) << c.claim;
        EXPECT_EQ(r->Header("content-type"), "application/json; charset=utf-8") << c.claim;
        // One write comes back every 20 s.
        const std::string after = r->Header("retry-after");
        ASSERT_FALSE(after.empty()) << c.claim;
        EXPECT_GE(std::stoi(after), 1) << c.claim;
        EXPECT_LE(std::stoi(after), 20) << c.claim;
    }
    EXPECT_EQ(Envelope(svc.Http().Get("/report/list"))["result"]["total"], 3);
    for (int i = 0; i < 5; ++i) {
        const json a = Envelope(svc.PostAsEditor(
            "/article/create", fmt::format(R"({{"cid":"{}","title":"t{}","content":"c","sort":0}})", kCat, i)));
        EXPECT_EQ(a["errorNo"], 200) << i << a.dump();
    }

    WREN_START_SERVICE(off, "open_rate_off", WrenExtras{.yaml = "access: {openWritesPerMinute: 0}\n"});
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Envelope(off.Http().Post("/report/create", "{"))["errorNo"], 500) << i;
}

// By default sixty writes a minute: the 61st in a burst from one address is refused.
// (Unreadable bodies still count, and spare the database.)
TEST(OpenWrites, DefaultAllowanceIsSixtyAMinute) {
    WREN_START_SERVICE(svc, "open_rate_default");
    for (int i = 0; i < 60; ++i) {
        const auto r = svc.Http().Post("/report/create", "{");
        ASSERT_TRUE(r && r->status == 200) << i << (r ? r->body : "no answer");
    }
    const auto refused = svc.Http().Post("/report/create", "{");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429) << refused->body;
    EXPECT_EQ(refused->Header("retry-after"), "1");
}

// A PROXY protocol v2 header (PROXY, TCP over IPv4) naming `client` as the source.
std::string proxyHeader(const std::string& client) {
    unsigned a, b, c, d;
    EXPECT_EQ(std::sscanf(client.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h += "\x21\x11";
    h += std::string("\0\x0c", 2);
    for (unsigned byte : {a, b, c, d}) h += static_cast<char>(byte);
    h += std::string("\x7f\0\0\x01\x9c\x40\0\x50", 8);  // to 127.0.0.1, ports 40000 and 80
    return h;
}

int reportFrom(WrenService& svc, const std::string& prefix, const std::string& headers = "") {
    const std::string body = R"({"projectName":"p"})";
    return statusOf(HttpClient::Raw(
        "127.0.0.1", svc.Port(),
        prefix +
            postHead("/report/create", "Content-Type: application/json\r\n" + headers +
                                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n") +
            body,
        10000));
}

// Behind a trusted balancer each client has its own allowance, named by the PROXY
// protocol or by the right-most untrusted X-Forwarded-For entry (a client's own entries to
// the left of it change nothing), and the access log names it; an untrusted peer's PROXY
// header is a bad request.
TEST(OpenWrites, AllowancePerClientBehindTrustedProxies) {
    WREN_START_SERVICE(svc, "open_proxied",
                       WrenExtras{.yaml = "access: {openWritesPerMinute: 2}\n", .http = "trustedProxies: '127.0.0.1'"});
    struct Row {
        const char* claim;
        std::string prefix, headers;
        int status;
    };
    const Row rows[] = {
        {"PROXY client A", proxyHeader("198.51.100.1"), "", 200},
        {"PROXY client A again", proxyHeader("198.51.100.1"), "", 200},
        {"PROXY client A spent", proxyHeader("198.51.100.1"), "", 429},
        {"PROXY client B has its own", proxyHeader("198.51.100.2"), "", 200},
        {"forwarded client C", "", "X-Forwarded-For: 198.51.100.3\r\n", 200},
        {"C with a made-up entry on its left", "", "X-Forwarded-For: 192.0.2.77, 198.51.100.3\r\n", 200},
        {"C spent, whatever it adds", "", "X-Forwarded-For: 192.0.2.78, 198.51.100.3\r\n", 429},
        {"the balancer itself (no client named) has its own", "", "", 200},
    };
    for (const auto& r : rows) EXPECT_EQ(reportFrom(svc, r.prefix, r.headers), r.status) << r.claim;
    EXPECT_TRUE(svc.WaitForStdout("198.51.100.2 | POST    \"/report/create\"", std::chrono::seconds(5)))
        << svc.Stdout();
    EXPECT_TRUE(svc.WaitForStdout(" =>   198.51.100.3=> /report/create", std::chrono::seconds(5)));

    WREN_START_SERVICE(plain, "open_unproxied");
    EXPECT_EQ(reportFrom(plain, proxyHeader("198.51.100.1")), 400) << "a PROXY header from a peer not trusted";
}

}  // namespace
