// Request bodies against the minimum body rate, through the real binary: a body trickled
// just inside the idle time-out is ended after a rate window, as a quiet one is (the
// connection closes, nothing is answered), and bodies at a working pace are served.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/raw_conn.hpp"
#include "support/wren_service.hpp"

namespace wren::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 1,000 bytes a second over 2-second windows; the idle time-out stays at its 60 s.
WrenExtras pacedSettings() { return {.http = "minBodyBytesPerSecond: 1000, minBodyRateWindowSecond: 2"}; }

std::string createHead(size_t length) {
    return "POST /category/create HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + EditorToken() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A byte every 200 ms never leaves the body quiet for a second, yet it is 5 bytes a
// second: the connection ends once the first window has run, with no answer.
TEST(SlowBody, TrickledBodyIsEndedAfterTheWindow) {
    WREN_START_SERVICE(s, "slow_trickle", pacedSettings());
    auto c = RawConn::Open(s.Port());
    ASSERT_TRUE(c);
    const std::string body = R"({"name":")" + std::string(1000, 'a') + R"("})";
    const auto start = Clock::now();
    ASSERT_TRUE(c->Send(createHead(body.size())));
    std::string answered;
    for (size_t i = 0; i < body.size() && !c->Closed() && Clock::now() - start < 10s; ++i) {
        c->Send(body.substr(i, 1));
        answered += c->Read(200ms);  // the pace of the trickle, and a watch for the close
    }
    const auto held = Clock::now() - start;
    EXPECT_TRUE(c->Closed()) << "a trickled body held its connection for 10 s";
    EXPECT_EQ(answered, "");
    EXPECT_GE(held, 1900ms) << "the body was ended before its first window had run";
    EXPECT_TRUE(s.Http().Get("/nope")) << "the service stopped serving";
}

// Bodies at a working pace in the same configuration are served, also one that takes
// several windows to arrive.
TEST(SlowBody, BodiesAtAWorkingPaceAreServed) {
    WREN_START_SERVICE(s, "slow_paced", pacedSettings());
    struct Case {
        const char* claim;
        size_t nameBytes;
        size_t piece;  // bytes sent at a time, 100 ms apart
    };
    const Case cases[] = {
        {"a body sent at once", 1000, 0},
        {"a body of 6,000 bytes a second for about 5 s (2.5 windows)", 30000, 600},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.claim);
        auto c = RawConn::Open(s.Port());
        ASSERT_TRUE(c);
        const std::string body = R"({"name":")" + std::string(k.nameBytes, 'a') + R"("})";
        ASSERT_TRUE(c->Send(createHead(body.size())));
        if (k.piece == 0) {
            ASSERT_TRUE(c->Send(body));
        } else {
            for (size_t at = 0; at < body.size(); at += k.piece) {
                ASSERT_TRUE(c->Send(body.substr(at, k.piece))) << "ended at byte " << at;
                std::this_thread::sleep_for(100ms);
            }
        }
        const std::string answer = c->Read(10s, R"("errorDesc":""})");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 300);
        EXPECT_NE(answer.find(R"({"errorNo":200,)"), std::string::npos) << answer.substr(0, 300);
    }
}

}  // namespace
}  // namespace wren::e2e
