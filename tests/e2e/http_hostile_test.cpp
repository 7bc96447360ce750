// Hostile input against the real binary: nothing a client sends ends the process, framing
// the engine cannot read soundly is refused, quiet bodies and descriptor exhaustion do not
// hold the service, and bodies the chain will refuse are never buffered.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/raw_conn.hpp"
#include "support/wren_service.hpp"

namespace wren::e2e {
namespace {

using namespace std::chrono_literals;

std::string send(WrenService& s, const std::string& bytes, int timeoutMs = 3000) {
    return HttpClient::Raw("127.0.0.1", s.Port(), bytes, timeoutMs);
}

int statusOf(const std::string& answer) {
    return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

size_t answers(const std::string& out) {
    size_t n = 0;
    for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos; at = out.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
}

bool serving(WrenService& s) {
    const auto r = s.Http().Get("/nope");
    return r && r->status == 404;
}

// One figure of /proc/<pid>/status, in kB.
long procStatusKb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    return -1;
}

// User plus system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// A field of 65,534 bytes or more, in the head or in a chunked trailer, is answered 431
// and the process goes on; 65,533 bytes are still a normal request.
TEST(HostileInput, OversizedFieldsAnswer431) {
    WREN_START_SERVICE(s, "hostile_fields");
    const std::string big(65534, 'a');
    struct Case {
        const char* claim;
        std::string raw;
        int status;
    };
    const Case cases[] = {
        {"a value of 65,534 bytes", "GET /nope HTTP/1.1\r\nHost: a\r\nX-A: " + big + "\r\n\r\n", 431},
        {"a name of 65,534 bytes", "GET /nope HTTP/1.1\r\nHost: a\r\n" + big + ": v\r\n\r\n", 431},
        {"a trailer value of 65,534 bytes",
         "POST /nope HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " + big + "\r\n\r\n",
         431},
        {"a value of 65,533 bytes is an ordinary request",
         "GET /nope HTTP/1.1\r\nHost: a\r\nConnection: close\r\nX-A: " + big.substr(1) + "\r\n\r\n", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claim);
        const std::string out = send(s, c.raw);
        EXPECT_EQ(statusOf(out), c.status) << out.substr(0, 200);
        ASSERT_TRUE(serving(s));
    }
}

// Framing the engine cannot read as the client meant is refused with 400 and the
// connection closed, so no body byte is ever served as a request of its own.
TEST(HostileInput, UnsoundFramingAnswers400) {
    WREN_START_SERVICE(s, "hostile_framing");
    const std::string smuggled = "GET /category/list HTTP/1.1\r\nHost: a\r\n\r\n";
    const auto post = [&](const std::string& headers) {
        return "POST /nope HTTP/1.1\r\nHost: a\r\n" + headers + "\r\n" + smuggled;
    };
    struct Case {
        const char* claim;
        std::string raw;
    };
    const Case cases[] = {
        {"a coding that only ends in chunked", post("Transfer-Encoding: xchunked\r\n")},
        {"a coding other than chunked", post("Transfer-Encoding: gzip\r\n")},
        {"a coding after chunked", post("Transfer-Encoding: chunked, identity\r\n")},
        {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n")},
        {"Transfer-Encoding in an HTTP/1.0 request",
         "POST /nope HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"obs-fold in a head field", post("X-A: one\r\n two\r\n")},
        {"obs-fold in a chunked trailer",
         "POST /nope HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: one\r\n\ttwo\r\n\r\n" +
             smuggled},
        {"two Host fields", "GET /nope HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + smuggled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claim);
        const std::string out = send(s, c.raw);
        EXPECT_EQ(statusOf(out), 400) << out;
        EXPECT_EQ(answers(out), 1u) << out;
        EXPECT_NE(out.find("Connection: close"), std::string::npos);
    }
    EXPECT_TRUE(serving(s));
}

// A body that stops arriving ends its connection after http.bodyIdleTimeoutSecond.
TEST(HostileInput, QuietBodyIsDropped) {
    WREN_REQUIRE_STACK();
    auto s = WrenService::Start("hostile_quiet", {.http = "bodyIdleTimeoutSecond: 1"});
    ASSERT_TRUE(s);
    auto c = RawConn::Open(s->Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("POST /category/create HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n{"));
    // Ended by the service, not by this read's own 8 s.
    EXPECT_EQ(c->Read(8s), "");
    EXPECT_TRUE(c->Closed()) << "the connection was held past the body idle time-out";
    EXPECT_TRUE(serving(*s));
}

// At the descriptor limit the acceptor waits instead of retrying at once, and serves
// again when descriptors are free.
TEST(HostileInput, AcceptorWaitsAtDescriptorLimit) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's type check of a virtual call first tests the object's memory through a pipe:
    // with no descriptor left it takes that memory for unreadable, reports a fault that is
    // not there and ends the process.
    GTEST_SKIP() << "UBSan needs a free descriptor for its type checks";
#endif
    WREN_START_SERVICE(s, "hostile_fds");
    ASSERT_TRUE(serving(s));
    const pid_t pid = s.Pid();
    const auto open = std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"),
                                    std::filesystem::directory_iterator());
    rlimit old{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(open + 4);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> clients;
    for (int i = 0; i < 32; ++i) {
        clients.emplace_back(io);
        boost::system::error_code ec;
        clients.back().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.Port())}, ec);
    }
    // The acceptor is at the limit once every descriptor up to it is in use.
    const auto fdDir = "/proc/" + std::to_string(pid) + "/fd";
    bool full = false;
    for (int i = 0; i < 500 && !full; ++i) {
        full = std::distance(std::filesystem::directory_iterator(fdDir), std::filesystem::directory_iterator()) >=
               static_cast<long>(tight.rlim_cur);
        if (!full) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(full);
    // What the acceptor spends over a window at the limit (a measurement, not a wait for an event).
    const long before = cpuTicks(pid);
    std::this_thread::sleep_for(2s);
    const double cpuSeconds = static_cast<double>(cpuTicks(pid) - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    EXPECT_LT(cpuSeconds, 0.5) << "the acceptor spins at the descriptor limit";

    clients.clear();
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
    bool back = false;
    for (int i = 0; i < 500 && !(back = serving(s)); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(back);
}

// Out of descriptors (idle connections hold the last ones), a static file that is there
// answers 503 on a connection kept from before, not 404; /healthz still answers there;
// once the connections go, the file is served again.
TEST(HostileInput, StaticFileAtDescriptorLimit) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's type checks need a free descriptor of their own (see AcceptorWaitsAtDescriptorLimit).
    GTEST_SKIP() << "UBSan needs a free descriptor for its type checks";
#endif
    WREN_START_SERVICE(s, "hostile_static_fds");
    std::filesystem::create_directory(s.Dir() / "images");
    std::ofstream(s.Dir() / "images/p.png", std::ios::binary) << "\x89PNG";
    ASSERT_EQ(s.Http().Get("/asset/images/p.png")->status, 200);  // this connection stays open
    const pid_t pid = s.Pid();
    const auto fdDir = "/proc/" + std::to_string(pid) + "/fd";
    const auto openFds = [&] {
        return std::distance(std::filesystem::directory_iterator(fdDir), std::filesystem::directory_iterator());
    };
    rlimit old{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(openFds() + 4);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    struct Restore {
        pid_t pid;
        rlimit limit;
        ~Restore() { ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr); }
    } restore{pid, old};

    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> idle;
    for (int i = 0; i < 16; ++i) {
        idle.emplace_back(io);
        boost::system::error_code ec;
        idle.back().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.Port())}, ec);
    }
    // The service has taken what it could: every descriptor up to the limit is in use.
    bool full = false;
    for (int i = 0; i < 500 && !(full = openFds() >= static_cast<long>(tight.rlim_cur)); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(full) << openFds() << " of " << tight.rlim_cur;

    const auto file = s.Http().Get("/asset/images/p.png");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 503);
    EXPECT_EQ(file->body, "503 Service Unavailable");
    const auto health = s.Http().Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    idle.clear();
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
    const auto again = s.Http().Get("/asset/images/p.png");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body, "\x89PNG");
}

// Bodies to an unknown route or behind a refused token are read and dropped, not kept:
// the answers are the usual ones and the resident peak hardly moves. A JSON body over
// http.maxJsonBodyBytes is refused from its Content-Length before it is read.
TEST(HostileInput, RefusedBodiesAreNotBuffered) {
    WREN_START_SERVICE(s, "hostile_bodies");
    ASSERT_TRUE(serving(s));
    const long peakBefore = procStatusKb(s.Pid(), "VmHWM");
    const std::string body(48 << 20, '[');
    const auto post = [&](const std::string& path, const std::string& extra, const std::string& b) {
        return "POST " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + extra +
               "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
    };
    const std::string unknown = send(s, post("/nope", "", body), 20000);
    EXPECT_EQ(statusOf(unknown), 404);
    EXPECT_TRUE(unknown.ends_with("\r\n\r\n404 page not found")) << unknown.substr(0, 300);
    const std::string refused = send(s, post("/category/create", "", body), 20000);
    EXPECT_EQ(statusOf(refused), 200);
    EXPECT_TRUE(refused.ends_with(
        R"({"errorNo":401,"result":{"status":401,"token":"cookie token is empty"},"errorDesc":"cookie token is empty"})"))
        << refused.substr(0, 300);
    const std::string wrongMethod = send(s, post("/category/list", "", body), 20000);
    EXPECT_EQ(statusOf(wrongMethod), 404);
    const long growthKb = procStatusKb(s.Pid(), "VmHWM") - peakBefore;
    EXPECT_LT(growthKb, 16 * 1024) << "refused bodies were buffered";

    const std::string tooLarge = send(s, "POST /category/create HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " +
                                             EditorToken() + "\r\nContent-Length: " + std::to_string((16 << 20) + 1) +
                                             "\r\n\r\n");
    EXPECT_EQ(statusOf(tooLarge), 413);
}

}  // namespace
}  // namespace wren::e2e
