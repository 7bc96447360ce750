// Bad input: malformed requests, oversized heads and bodies, slow clients. Each is
// answered or dropped on its own connection while the server keeps serving others.
#include <gtest/gtest.h>

#include <chrono>

#include "http_harness.hpp"

namespace wren {
namespace {

using testing::Get;

class LimitsTest : public ::testing::Test {
protected:
    testing::TestService server_{[](api::ApiRouter& r) {
                                     r.GET("/ok", [](http::Context&, api::ApiSession&) { return api::Ok(1); });
                                     r.POST("/echo",
                                            [](http::Context& c, api::ApiSession&) { return api::Ok(c.Body()); });
                                 },
                                 testing::TestConf(),
                                 [](http::EngineOptions& o) {
                                     o.maxHeaderBytes = 4096;
                                     o.maxBodyBytes = 1024;
                                     o.maxJsonBodyBytes = 1024;
                                     o.headerTimeout = std::chrono::seconds(1);
                                 }};
    uint16_t port() const { return server_.Port(); }
    void expectServing() {
        const auto r = testing::Request(port(), Get("/ok"));
        EXPECT_EQ(r.body, R"({"errorNo":200,"result":1,"errorDesc":""})");
    }
};

// Malformed or oversized requests get their status and the connection is closed.
TEST_F(LimitsTest, BadRequestsAnsweredAndClosed) {
    struct Case {
        const char* claim;
        std::string raw;
        int status;
    };
    const std::string bigHeader = "X-Big: " + std::string(5000, 'a') + "\r\n";
    const Case cases[] = {
        {"garbage instead of a request line", "HELLO\r\n\r\n", 400},
        {"a request line without version", "GET /ok\r\nHost: a\r\n\r\n", 400},
        {"a bad version", "GET /ok HTTP/x.y\r\nHost: a\r\n\r\n", 400},
        {"a header line without colon", "GET /ok HTTP/1.1\r\nHost: a\r\nbroken header\r\n\r\n", 400},
        {"a space before the colon", "GET /ok HTTP/1.1\r\nHost : a\r\n\r\n", 400},
        {"a bad content length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: ten\r\n\r\n", 400},
        {"two different content lengths",
         "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"HTTP/1.1 without Host", "GET /ok HTTP/1.1\r\n\r\n", 400},
        {"a head over the limit", "GET /ok HTTP/1.1\r\nHost: a\r\n" + bigHeader + "\r\n", 431},
        {"a declared body over the limit",
         "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'), 413},
        {"a chunked body over the limit",
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'c') +
             "\r\n0\r\n\r\n",
         413},
        {"a bad chunk size", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"a version other than 1.x", "GET /ok HTTP/2.0\r\nHost: a\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claim);
        testing::Client client(port());
        const auto r = client.Exchange(c.raw);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.Header("connection"), "close");
        EXPECT_TRUE(client.PeerClosed());
        expectServing();
    }
}

// Bodies within the limit arrive whole, chunked or not, with the headers beside them.
TEST_F(LimitsTest, BodiesWithinLimit) {
    const auto plain = testing::Request(port(), testing::Post("/echo", std::string(1024, 'x')));
    EXPECT_EQ(plain.body, R"({"errorNo":200,"result":")" + std::string(1024, 'x') + R"(","errorDesc":""})");
    const auto chunked = testing::Request(
        port(), "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.body, R"({"errorNo":200,"result":"abcde","errorDesc":""})");
}

// A client that sends its head too slowly is dropped after the header time-out, and
// others are served meanwhile; an idle keep-alive connection ends the same way.
TEST_F(LimitsTest, SlowHeadIsDropped) {
    testing::Client slow(port(), 10);
    slow.Send("GET /ok HTTP/1.1\r\nHost: a\r\n");  // never finished
    expectServing();
    // Closed by the server, not by the client's own 10 s read time-out.
    EXPECT_TRUE(slow.PeerClosed());

    testing::Client idle(port(), 10);
    EXPECT_EQ(idle.Exchange(Get("/ok")).status, 200);
    EXPECT_TRUE(idle.PeerClosed());
}

// A client that closes half way through its request leaves the server serving.
TEST_F(LimitsTest, ClientVanishesMidRequest) {
    {
        testing::Client gone(port());
        gone.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc");
    }
    {
        testing::Client gone(port());
        gone.Send("GET /ok HTT");
    }
    expectServing();
}

}  // namespace
}  // namespace wren
