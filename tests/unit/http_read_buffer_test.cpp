// Connections read into their I/O thread's shared buffer and keep only what is left
// unparsed. However the bytes of a request arrive (one by one, cut anywhere, pipelined
// past the end of a read, with a body larger than the buffer), the answers are the same;
// one I/O thread, so every connection shares the one buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_harness.hpp"

namespace wren {
namespace {

using testing::Get;
using testing::Post;

constexpr size_t kSharedBuffer = 64 * 1024;  // the I/O thread's read buffer

std::string echoed(const std::string& body) { return R"({"errorNo":200,"result":")" + body + R"(","errorDesc":""})"; }
const std::string kOk = R"({"errorNo":200,"result":1,"errorDesc":""})";

// Letters that vary, so a byte lost, doubled or moved shows in the echo.
std::string letters(size_t n) {
    std::string s(n, 'a');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

std::string chunked(const std::string& body, size_t chunk) {
    std::string out = "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t i = 0; i < body.size(); i += chunk) {
        const std::string part = body.substr(i, chunk);
        char size[20];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

class ReadBufferTest : public ::testing::Test {
protected:
    testing::TestService server_{
        [](api::ApiRouter& r) {
            r.GET("/ok", [](http::Context&, api::ApiSession&) { return api::Ok(1); });
            r.POST("/echo", [](http::Context& c, api::ApiSession&) { return api::Ok(c.Body()); });
        },
        [] {
            conf::AppConf app = testing::TestConf();
            app.Http.MaxOpenBodyBytes = 1 << 20;  // bodies past the shared buffer, without a token
            return app;
        }(),
        [](http::EngineOptions& o) {
            o.ioThreads = 1;
            o.maxJsonBodyBytes = 1 << 20;
            o.maxBodyBytes = 1 << 20;
        }};
    uint16_t port() const { return server_.Port(); }
};

// The answers on one connection do not depend on how its bytes were cut.
TEST_F(ReadBufferTest, AnswersWhateverTheCuts) {
    struct Case {
        const char* claim;
        std::vector<std::string> writes;
        std::vector<std::string> answers;  // bodies, in order
    };
    std::vector<Case> cases;
    {
        const std::string raw = Post("/echo", "hello");
        Case c{"a request arriving byte by byte, head and body", {}, {echoed("hello")}};
        for (char ch : raw) c.writes.emplace_back(1, ch);
        cases.push_back(std::move(c));
    }
    {
        const std::string raw = Get("/ok", "X-Note: cut here\r\n");
        const size_t cut = raw.find("here");
        cases.push_back({"a head cut inside a header line", {raw.substr(0, cut), raw.substr(cut)}, {kOk}});
    }
    {
        const std::string body = letters(3 * kSharedBuffer + 123);
        cases.push_back({"a body larger than the shared buffer", {Post("/echo", body)}, {echoed(body)}});
    }
    {
        const std::string body = letters(2 * kSharedBuffer + 77);
        cases.push_back({"a chunked body over several reads, chunk lines cut where reads end",
                         {chunked(body, 997)},
                         {echoed(body)}});
    }
    {
        const std::string body = letters(kSharedBuffer + 5);
        cases.push_back({"a large body and, in the same write, the next request",
                         {Post("/echo", body) + Get("/ok")},
                         {echoed(body), kOk}});
    }
    {
        // Few requests (the rate limiter counts them), padded past two reads' worth.
        Case c{"pipelined requests past the end of a read, one cut in the middle", {""}, {}};
        const std::string pad = "X-Pad: " + letters(2000) + "\r\n";
        for (int i = 0; c.writes[0].size() < 2 * kSharedBuffer; ++i) {
            const std::string body = std::to_string(i);
            c.writes[0] += i % 2 ? Post("/echo", body, pad) : Get("/ok", pad);
            c.answers.push_back(i % 2 ? echoed(body) : kOk);
        }
        cases.push_back(std::move(c));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claim);
        testing::Client client(port());
        for (const auto& w : c.writes) client.Send(w);
        for (size_t i = 0; i < c.answers.size(); ++i) {
            const auto r = client.Read();
            ASSERT_TRUE(r.ok) << "answer " << i;
            ASSERT_EQ(r.status, 200) << "answer " << i;
            ASSERT_EQ(r.body, c.answers[i]) << "answer " << i;
        }
    }
}

// What one connection has received but not parsed survives the other connections' reads
// through the same buffer: it is kept by the connection until the rest arrives.
TEST_F(ReadBufferTest, PartsKeptWhileOthersRead) {
    struct Case {
        const char* claim;
        std::string first, rest;
        std::string answer;
        bool firstAnswered = false;  // `first` also holds a whole request, answered before
    };
    const Case cases[] = {
        {"a head cut inside a field name", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Le", "ngth: 3\r\n\r\nabc",
         echoed("abc")},
        {"a body cut in the middle", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\nabc", "def",
         echoed("abcdef")},
        {"a chunk line cut before its end",
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "3\r\ndef\r\n0\r\n\r\n",
         echoed("abcdef")},
        {"a second pipelined request cut after its request line", Get("/ok") + "GET /ok HTTP/1.1\r\n",
         "Host: a\r\n\r\n", kOk, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claim);
        testing::Client a(port());
        a.Send(c.first);
        if (c.firstAnswered) {
            EXPECT_EQ(a.Read().body, kOk);
        }
        // Another connection's request is read and answered through the shared buffer.
        testing::Client b(port());
        EXPECT_EQ(b.Exchange(Post("/echo", letters(1000))).body, echoed(letters(1000)));
        a.Send(c.rest);
        const auto r = a.Read();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.body, c.answer);
    }
}

}  // namespace
}  // namespace wren
