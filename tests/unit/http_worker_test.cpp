// Answers of routes that run off the I/O thread's own stack: on the worker pool, where the
// worker writes them and starts the connection's next read, or in a fiber of the I/O
// thread; order, framing and keep-alive must hold either way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "fiber/fiber.hpp"
#include "http_harness.hpp"

namespace wren {
namespace {

using testing::Get;

std::string okBody(std::string_view result) {
    return R"({"errorNo":200,"result":")" + std::string(result) + R"(","errorDesc":""})";
}

constexpr size_t kBigBytes = 16 << 20;  // far more than a loopback socket takes at once

// The parameter: handlers in fibers (true) or on the worker pool.
class WorkerTest : public ::testing::TestWithParam<bool> {
protected:
    testing::TestService server_{
        [](api::ApiRouter& r) {
            r.GET("/echo/:v", [](http::Context& c, api::ApiSession&) { return api::Ok(std::string(c.Param("v"))); });
            r.GET("/big", [](http::Context&, api::ApiSession&) { return api::Ok(std::string(kBigBytes, 'b')); });
            // Plain engine routes, on the pool like every registered route.
            http::RouterGroup root = r.Svc().Engine->Root();
            root.Handle("HEAD", "/plain", {[](http::Context& c) { c.Write(200, "text/plain", "plain body"); }});
            root.Handle("GET", "/none", {[](http::Context& c) { c.Status(204); }});
        },
        testing::TestConf(), [](http::EngineOptions& o) { o.fibers = GetParam(); }};
    uint16_t port() const { return server_.Port(); }
};

// Pipelined requests to worker routes are answered whole and in order, HEAD and 204
// among them without a body, and the connection stays open after each.
TEST_P(WorkerTest, PipelinedAnswersInOrder) {
    testing::Client c(port());
    c.Send(Get("/echo/one") + Get("/echo/two") + "HEAD /plain HTTP/1.1\r\nHost: a\r\n\r\n" + Get("/none") +
           Get("/echo/four"));
    EXPECT_EQ(c.Read().body, okBody("one"));
    EXPECT_EQ(c.Read().body, okBody("two"));
    const auto head = c.Read(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("content-length"), "10");
    EXPECT_EQ(head.body, "");
    const auto none = c.Read();
    EXPECT_EQ(none.status, 204);
    EXPECT_FALSE(none.Has("content-length"));
    EXPECT_EQ(c.Read().body, okBody("four"));
    EXPECT_EQ(c.Exchange(Get("/echo/five")).body, okBody("five"));
}

// An answer larger than the socket takes at once reaches a client that reads late, byte
// for byte, and the connection then serves the next request.
TEST_P(WorkerTest, LargeAnswerToSlowReader) {
    testing::Client c(port(), 10);
    c.Send(Get("/big"));
    // Once the socket holds a window's worth unread, the rest of the answer meets a full socket.
    for (int i = 0; i < 1000 && c.Unread() < (64u << 10); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(c.Unread(), 64u << 10);
    const auto big = c.Read();
    ASSERT_TRUE(big.ok);
    EXPECT_EQ(big.body.size(), okBody("").size() + kBigBytes);
    EXPECT_EQ(big.body, okBody(std::string(kBigBytes, 'b')));
    EXPECT_EQ(c.Exchange(Get("/echo/after")).body, okBody("after"));
}

// Many clients at once on kept-alive connections each get their own answers, in order.
TEST_P(WorkerTest, ConcurrentClientsGetTheirOwnAnswers) {
    constexpr int kClients = 8, kRounds = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            testing::Client c(port());
            for (int n = 0; n < kRounds; ++n) {
                const std::string a = std::to_string(i) + "-" + std::to_string(n), b = a + "b";
                c.Send(Get("/echo/" + a) + Get("/echo/" + b));  // a pair in flight at once
                if (c.Read().body != okBody(a)) ++wrong;
                if (c.Read().body != okBody(b)) ++wrong;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Runs, WorkerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "fiber" : "pool"; });

// Starts a server whose "/slow" handler runs `wait`, sends it a request and stops the
// server once the handler is in its wait; then `stopped` runs, before the server ends.
// Gives whether the handler ran to its end by the time the server had ended.
bool stopWhileSlowRequest(bool fibers, std::function<void()> wait, std::function<void()> stopped = {}) {
    std::latch entered(1);
    std::atomic<bool> finished{false};
    std::thread client;
    {
        testing::TestService server(
            [&](api::ApiRouter& r) {
                r.GET("/slow", [&](http::Context&, api::ApiSession&) {
                    entered.count_down();
                    wait();
                    finished = true;
                    return api::Ok(std::string("late"));
                });
            },
            testing::TestConf(), [fibers](http::EngineOptions& o) { o.fibers = fibers; });
        const uint16_t port = server.Port();
        client = std::thread([port] {
            testing::Client c(port);
            c.Send(Get("/slow"));
            c.Read();  // an answer or the close; either is fine
        });
        entered.wait();
        server.Svc().Engine->Stop();
        if (stopped) stopped();
    }
    client.join();
    return finished;
}

// A server stopped while a request is still on a worker ends cleanly, once the request has.
TEST(WorkerStop, StopWhileRequestRuns) {
    std::latch release(1);
    EXPECT_TRUE(stopWhileSlowRequest(
        false, [&] { release.wait(); }, [&] { release.count_down(); }));
}

// A server stopped while a request's fiber waits ends cleanly: the wait gives up and the
// request ends on the thread that ends the server.
TEST(WorkerStop, StopWhileRequestWaitsInFiber) {
    // An hour's wait: the test ends only if the stop cuts it short.
    EXPECT_TRUE(stopWhileSlowRequest(true, [&] { fiber::SleepFor(3'600'000'000); }));
}

}  // namespace
}  // namespace wren
