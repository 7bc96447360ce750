// Streamed request bodies: a route registered with a sink factory gets its body fed to the
// sink as it arrives, within the body limit, and the sink ends with the request on every
// path. Bodies the chain will refuse are dropped unread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http/body_sink.hpp"
#include "http_harness.hpp"

namespace wren {
namespace {

using testing::Get;
using testing::Post;

// What the test sinks did, shared with the test.
struct SinkLog {
    std::atomic<int> made{0};
    std::atomic<int> finished{0};
    std::atomic<int> destroyed{0};
    std::atomic<size_t> bytes{0};
};

// Counts the bytes it is fed; refuses bytes past `refuseAfter` when that is set.
class CountingSink : public http::BodySink {
public:
    CountingSink(SinkLog& log, size_t refuseAfter) : log_(log), refuseAfter_(refuseAfter) { ++log_.made; }
    ~CountingSink() override { ++log_.destroyed; }
    Status Write(std::string_view bytes) override {
        fed_ += bytes.size();
        log_.bytes += bytes.size();
        if (refuseAfter_ && fed_ > refuseAfter_) return Fail("sink is full");
        return {};
    }
    Status Finish() override {
        ++log_.finished;
        return {};
    }
    size_t Fed() const { return fed_; }

private:
    SinkLog& log_;
    size_t refuseAfter_;
    size_t fed_ = 0;
};

// The handler's view: bytes the sink got, the kept body's size, whether a sink was there.
api::Reply describe(http::Context& c, api::ApiSession&) {
    const auto* sink = dynamic_cast<const CountingSink*>(c.Sink());
    return api::Ok(std::to_string(sink ? sink->Fed() : 0) + "/" + std::to_string(c.Body().size()) + "/" +
                   (sink ? "sink" : "none"));
}

std::string chunked(std::string_view path, const std::vector<size_t>& sizes) {
    std::string raw = "POST " + std::string(path) + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const size_t n : sizes) {
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", n);
        raw += len;
        raw += std::string(n, 'z');
        raw += "\r\n";
    }
    return raw + "0\r\n\r\n";
}

std::string ok(std::string_view result) {
    return R"({"errorNo":200,"result":")" + std::string(result) + R"(","errorDesc":""})";
}

class BodyTest : public ::testing::Test {
protected:
    SinkLog log_;
    testing::TestService server_{
        [this](api::ApiRouter& r) {
            r.POST("/upload", describe,
                   [this](const http::Context&) { return std::make_unique<CountingSink>(log_, 0); });
            r.POST("/small", describe,
                   [this](const http::Context&) { return std::make_unique<CountingSink>(log_, 1000); });
            r.POSTJWT("/secured", describe,
                      [this](const http::Context&) { return std::make_unique<CountingSink>(log_, 0); });
            r.POST("/json", describe);
        },
        // The engine's limits are under test: the open routes' own limit is lifted above them.
        [] {
            conf::AppConf app = testing::TestConf();
            app.Http.MaxOpenBodyBytes = 1 << 30;
            return app;
        }(),
        [](http::EngineOptions& o) {
            o.maxBodyBytes = 1 << 20;
            o.maxJsonBodyBytes = 4096;
            o.bodyIdleTimeout = std::chrono::seconds(1);
        }};
    uint16_t port() const { return server_.Port(); }

    // Sinks end with their request; a little time for paths that end on the server alone.
    void expectAllSinksGone() {
        for (int i = 0; i < 300 && log_.destroyed != log_.made; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(log_.destroyed.load(), log_.made.load());
    }
};

// Bodies reach the sink whole, plain or chunked, and Context::Body stays empty; other
// routes keep theirs and have no sink.
TEST_F(BodyTest, BodiesReachTheSink) {
    struct Case {
        const char* claim;
        std::string raw;
        std::string result;
    };
    const Case cases[] = {
        {"a Content-Length body is fed whole", Post("/upload", std::string(300000, 'x')), "300000/0/sink"},
        {"a chunked body is fed whole", chunked("/upload", {5, 70000, 1}), "70006/0/sink"},
        {"an empty body makes a sink that gets nothing", Post("/upload", ""), "0/0/sink"},
        {"a route without a factory keeps its body and has no sink", Post("/json", "{\"a\":1}"), "0/7/none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claim);
        const int finishedBefore = log_.finished;
        const auto r = testing::Request(port(), c.raw);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, ok(c.result));
        EXPECT_EQ(log_.destroyed.load(), log_.made.load()) << "the sink ends before the answer goes out";
        if (c.result.ends_with("sink")) {
            EXPECT_EQ(log_.finished.load(), finishedBefore + 1);
        }
    }
}

// Bodies over their route's limit are refused with 413 and the connection closed: from
// Content-Length before any byte is read (no sink made), or once chunks pass it.
TEST_F(BodyTest, LimitsByRoute) {
    struct Case {
        const char* claim;
        std::string raw;
        int sinksMade;
    };
    const Case cases[] = {
        {"a declared upload over maxBodyBytes", Post("/upload", std::string((1 << 20) + 1, 'x')), 0},
        {"a chunked upload over maxBodyBytes", chunked("/upload", {1 << 19, 1 << 19, 1}), 1},
        {"a declared JSON body over maxJsonBodyBytes", Post("/json", std::string(4097, 'x')), 0},
        {"a chunked JSON body over maxJsonBodyBytes", chunked("/json", {4000, 97}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claim);
        const int madeBefore = log_.made;
        testing::Client client(port());
        const auto r = client.Exchange(c.raw);
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.Header("connection"), "close");
        EXPECT_EQ(log_.made.load() - madeBefore, c.sinksMade);
        expectAllSinksGone();
    }
    // An upload of exactly the limit is taken.
    EXPECT_EQ(testing::Request(port(), Post("/upload", std::string(1 << 20, 'x'))).body, ok("1048576/0/sink"));
}

// A sink that refuses bytes gets no more; the rest is read and dropped, the handler still
// runs (and asks the sink), and the connection closes after the answer.
TEST_F(BodyTest, RefusingSinkStillAnswers) {
    testing::Client client(port());
    const auto r = client.Exchange(Post("/small", std::string(200000, 'x')));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.find("\"result\":\"") != std::string::npos);
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(client.PeerClosed());
    EXPECT_LT(log_.bytes.load(), size_t{200000});
    EXPECT_EQ(log_.finished.load(), 0);
    expectAllSinksGone();
}

// The sink ends when the request does without an answer: the client gone mid-body, or a
// body that stops arriving for longer than the body idle time-out.
TEST_F(BodyTest, SinkEndsWithAbandonedRequests) {
    {
        testing::Client gone(port());
        gone.Send("POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'));
        for (int i = 0; i < 300 && log_.made == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    expectAllSinksGone();

    testing::Client slow(port(), 10);
    slow.Send("POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\nabc");
    EXPECT_TRUE(slow.PeerClosed());  // by the server, not by the client's 10 s read time-out
    EXPECT_EQ(log_.made.load(), 2);
    expectAllSinksGone();
    EXPECT_EQ(log_.finished.load(), 0);
}

// A body that keeps arriving, if slowly, is not cut off: only silence ends it.
TEST_F(BodyTest, SlowButSteadyBodyIsRead) {
    testing::Client client(port(), 10);
    client.Send("POST /json HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n");
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        client.Send("x");
    }
    client.Send("y");
    EXPECT_EQ(client.Read().body, ok("0/4/none"));
}

// A token route refused by its head makes no sink and reads no body into memory: the
// answer is the token middleware's own, and the connection stays open.
TEST_F(BodyTest, RefusedTokenMakesNoSink) {
    testing::Client client(port());
    const auto r = client.Exchange(Post("/secured", std::string(500000, 'x')));
    EXPECT_EQ(
        r.body,
        R"({"errorNo":401,"result":{"status":401,"token":"cookie token is empty"},"errorDesc":"cookie token is empty"})");
    EXPECT_EQ(log_.made.load(), 0);
    EXPECT_EQ(client.Exchange(Get("/nope")).status, 404);
}

}  // namespace
}  // namespace wren
