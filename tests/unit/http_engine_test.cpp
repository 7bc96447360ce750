// The engine's start-up console, its listen failure, and the cookie session store.
#include <gtest/gtest.h>

#include <thread>

#include "../support/captured_stdout.hpp"
#include "http/cookie_session.hpp"
#include "http/engine.hpp"
#include "http_harness.hpp"

namespace wren {
namespace {

// A taken port is reported on the console and Run returns; a free one prints the address.
TEST(Engine, ListenLineAndListenFailure) {
    http::EngineOptions o;
    o.ioThreads = 1;
    o.workers = 1;
    auto first = http::NewDefaultEngine(o);
    ::testing::internal::CaptureStdout();
    first->Root().GET("/x", [](http::Context& c) { c.Write(200, "text/plain", "x"); });
    const auto port = first->Listen(0);
    ASSERT_TRUE(port.has_value());
    auto second = http::NewDefaultEngine(o);
    second->Run(*port);  // returns at once: the port is taken
    second->Run(70000);
    const std::string out = test::CapturedStdout();
    EXPECT_NE(out.find("[WREN-debug] GET    /x"), std::string::npos) << out;
    EXPECT_NE(out.find("[WREN-debug] [ERROR] listen tcp :" + std::to_string(*port) + ": bind: "), std::string::npos)
        << out;
    EXPECT_NE(out.find("listen tcp :70000: address 70000: invalid port"), std::string::npos) << out;

    auto third = http::NewDefaultEngine(o);
    ::testing::internal::CaptureStdout();
    std::thread serving([&] { third->Run(0); });
    third->Stop();  // also before Run has begun: Run then prints its line and returns
    serving.join();
    EXPECT_NE(test::CapturedStdout().find("[WREN-debug] Listening and serving HTTP on :"), std::string::npos);
}

// http.host: the listener takes only that address, and the lines name it.
TEST(Engine, ListensOnTheConfiguredHost) {
    struct Case {
        const char* claim;
        std::string host;
        std::string line;  // the start of what Run prints, the bound port after it
    };
    const Case cases[] = {
        {"an IPv4 address", "127.0.0.1", "[WREN] serving HTTP on http://127.0.0.1:"},
        {"an IPv6 address, bracketed", "::1", "[WREN] serving HTTP on http://[::1]:"},
        {"a name", "localhost", "[WREN] serving HTTP on http://localhost:"},
        {"every interface", "", "[WREN] serving HTTP on every interface, port "},
        // TEST-NET-1: no interface of this host has it.
        {"an address of no interface", "192.0.2.1", "[WREN-debug] [ERROR] listen tcp 192.0.2.1:0: bind: "},
    };
    for (const auto& c : cases) {
        http::EngineOptions o;
        o.ioThreads = 1;
        o.workers = 1;
        o.host = c.host;
        auto engine = http::NewDefaultEngine(o);
        ::testing::internal::CaptureStdout();
        std::thread serving([&] { engine->Run(0); });
        // Stop waits for nothing: Run returns after its lines whether it had begun or not.
        engine->Stop();
        serving.join();
        const std::string out = test::CapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << c.claim << "\n" << out;
    }
    // A bound listener answers on its address only.
    http::EngineOptions o;
    o.ioThreads = 1;
    o.workers = 1;
    o.host = "127.0.0.1";
    auto engine = http::NewDefaultEngine(o);
    const auto port = engine->Listen(0);
    ASSERT_TRUE(port.has_value());
    auto v6 = http::NewDefaultEngine(http::EngineOptions{.host = "::1", .ioThreads = 1, .workers = 1});
    EXPECT_TRUE(v6->Listen(*port).has_value()) << "the IPv6 loopback stays free on the same port";
}

// Session cookies round-trip under the key; altered, foreign-key and stale cookies are refused.
TEST(CookieSession, SignedValues) {
    const http::CookieStore store("dcsession", "0123456789abcd", 3600);
    const std::string cookie = store.Encode({{"user", "u1"}, {"note", "a;b"}}, 1000);
    const auto back = store.Decode(cookie, 1001);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->at("user"), "u1");
    EXPECT_EQ(back->at("note"), "a;b");
    std::string altered = cookie;
    altered[2] = altered[2] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(store.Decode(altered, 1001).has_value());
    EXPECT_FALSE(http::CookieStore("dcsession", "another-key-14", 3600).Decode(cookie, 1001).has_value());
    EXPECT_FALSE(store.Decode(cookie, 1000 + 3601).has_value());
    EXPECT_FALSE(store.Decode("garbage", 1001).has_value());
}

// Every request has a session, but no cookie is issued unless a handler saves it.
TEST(CookieSession, IssuedOnlyWhenSaved) {
    testing::TestService server([](api::ApiRouter& r) {
        r.GET("/plain", [](http::Context&, api::ApiSession&) { return api::Ok(1); });
        r.GET("/save", [](http::Context& c, api::ApiSession&) {
            auto s = c.GetSession();
            s.Set("seen", "yes");
            s.Save();
            return api::Ok(1);
        });
        r.GET("/read", [](http::Context& c, api::ApiSession&) { return api::Ok(c.GetSession().Get("seen")); });
    });
    EXPECT_FALSE(testing::Request(server.Port(), testing::Get("/plain")).Has("set-cookie"));
    const auto saved = testing::Request(server.Port(), testing::Get("/save"));
    const std::string setCookie = saved.Header("set-cookie");
    ASSERT_TRUE(setCookie.starts_with("dcsession=")) << setCookie;
    const std::string value = setCookie.substr(0, setCookie.find(';'));
    const auto read = testing::Request(server.Port(), testing::Get("/read", "Cookie: " + value + "\r\n"));
    EXPECT_EQ(read.body, R"({"errorNo":200,"result":"yes","errorDesc":""})");
    const auto none = testing::Request(server.Port(), testing::Get("/read"));
    EXPECT_EQ(none.body, R"({"errorNo":200,"result":null,"errorDesc":""})");
}

}  // namespace
}  // namespace wren
