// Start-up faults of the bus and the data connections, through the real binary.
#include <gtest/gtest.h>

#include <signal.h>

#include "../support/temp_dir.hpp"
#include "bus_harness.hpp"
#include "support/stack.hpp"

using namespace wren;
using namespace wren::e2e;
using namespace std::chrono_literals;

namespace {

struct Started {
    Process proc;
    std::chrono::steady_clock::time_point at;
};

std::string appYaml(const test::TempDir& dir, const std::string& natsUrl, int port) {
    // A line of code per line of the file.
    // clang-format off
    return "name: wren\nport: " + std::to_string(port) +
           "\n"
           "configer: {mongo: test.mongo, redis: test.redis}\n"
           "jwt: {realm: wren, key: startup-test-key, timeoutHour: 1}\n"
           "nats: {url: '" + natsUrl + "', maxReconnect: -1, reconnDelaySecond: 1}\n"
           "log: {fileName: " + (dir / "log/wren.log").string() + ", level: 0, serviceName: wren}\n"
           "http: {sessionKey: wren-test-14by}\n";
    // clang-format on
}

Started startWren(const test::TempDir& dir, const std::string& natsUrl, int port,
                  std::map<std::string, std::string> env = {}) {
    dir.Write("app.yaml", appYaml(dir, natsUrl, port));
    ProcOptions o{.binary = WREN_BINARY, .env = std::move(env), .cwd = dir.Path()};
    o.unsetEnv = {"IGNORE_USER_TYPE", "CONFIGER_MONGO",  "CONFIGER_REDIS", "CONFIGER_JWT", "NATS",
                  "ISRELEASE",        "PUBLIC_BASE_URL", "MONGO",          "REDIS",        "MONGO_MIGRATIONS"};
    auto p = Process::Start(std::move(o));
    if (!p) throw std::runtime_error(p.error().Text());
    return {std::move(*p), std::chrono::steady_clock::now()};
}

ProcResult ended(Started& s, std::chrono::milliseconds within = 20s) {
    auto r = s.proc.WaitFor(within);
    EXPECT_TRUE(r.has_value()) << "still running: " << s.proc.Stdout();
    return r ? *r : ProcResult{};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// NATS down: the failure line, exit status 2 with the connection error, and no data connection tried.
TEST(BusStartup, NatsDownEndsStartup) {
    test::TempDir dir;
    const std::string url = "nats://127.0.0.1:" + std::to_string(FreePort());
    Started wren = startWren(dir, url, FreePort());
    const ProcResult r = ended(wren);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "conning to nats ====>  " + url + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "conn to nats failed ====>  " + url + " No server available for connection\n"))
        << r.out;
    EXPECT_TRUE(contains(r.err, "No server available for connection")) << r.err;
    EXPECT_FALSE(contains(r.out, "db-config=>")) << r.out;
    EXPECT_FALSE(contains(r.out, "mongodns")) << r.out;
}

// No configuration service on the bus: the request fails at once (no responders) and start-up ends with it.
TEST(BusStartup, NoConfigurationService) {
    WREN_OWN_NATS(nats);
    test::TempDir dir;
    Started wren = startWren(dir, nats.NatsUrl(), FreePort());
    const ProcResult r = ended(wren);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, " nats bus Connected: " + nats.NatsUrl() + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "db-config=> test.mongo\n")) << r.out;
    EXPECT_TRUE(contains(r.err, "No responders available for request")) << r.err;
    EXPECT_FALSE(contains(r.out, "config mongodns")) << r.out;
}

// A configuration service that never answers: start-up ends with the time-out after the 5 s wait.
TEST(BusStartup, SilentConfigurationServiceTimesOut) {
    WREN_OWN_NATS(nats);
    auto listener = comm::NewNatsBus(nats.NatsUrl(), -1, 1, {});
    ASSERT_TRUE(listener);
    natsSubscription* raw = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&raw, (*listener)->GetNatsConn(), "request.configer.dev"), NATS_OK);
    comm::NatsSubPtr silent(raw);
    natsConnection_Flush((*listener)->GetNatsConn());

    test::TempDir dir;
    Started wren = startWren(dir, nats.NatsUrl(), FreePort());
    const ProcResult r = ended(wren);
    const auto took = std::chrono::steady_clock::now() - wren.at;
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    // The client's timer may fire a few milliseconds early: the wait happened, give or take.
    EXPECT_GE(took, 4500ms);
    EXPECT_TRUE(contains(r.err, "Timeout")) << r.err;
}

// A MongoDB password holding what ends a URL's authority or user part ("/ ? # @ :") is
// masked whole on every line that shows the URL, from the configuration service or from
// "MONGO", and the driver's errors (which quote the password, or read a tail of it as a
// host) never show a piece of it.
TEST(BusStartup, DriverErrorsMaskThePassword) {
    WREN_OWN_NATS(nats);
    const std::string server = "127.0.0.1:" + std::to_string(FreePort());
    const std::string query = "/db?serverSelectionTimeoutMS=500";
    struct Case {
        const char* claim;
        std::string password;
        bool fromEnv;                     // given in "MONGO" instead of by the configuration service
        std::vector<std::string> hidden;  // pieces that must show nowhere
    };
    const Case cases[] = {
        {"a raw @: the driver resolves the tail as a host", "pass@word1tail", false, {"word1tail", "pass@", "@word"}},
        {"a raw @ and a port: the driver resolves three letters", "Lngpw@xyz:9", false, {"Lngpw", "xyz"}},
        {"a raw /: the URL does not parse", "Lo/ngpw", false, {"Lo/", "ngpw"}},
        {"raw ? # and : quoted by the driver", "Lng?pw#q:r", false, {"Lng", "?pw", "pw#", "#q", "q:r"}},
        {"the same from the environment", "Env/pw?x#y", true, {"Env", "/pw", "pw?", "x#y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claim);
        test::TempDir dir;
        const std::string mongo = "mongodb://editor:" + c.password + "@" + server + query;
        const std::string shown = "mongodb://editor:******@" + server + query;
        dir.Write("configer.json", R"({"test.mongo": {"value": "", "devValue": ")" +
                                       (c.fromEnv ? "mongodb://" + server + query : mongo) + R"("},
                                       "test.redis": {"value": "", "devValue": "127.0.0.1:1#0"}})");
        auto configer = LocalServer::Configer(nats.NatsUrl(), dir / "configer.json");
        ASSERT_TRUE(configer) << configer.error().Text();

        Started wren = startWren(
            dir, nats.NatsUrl(), FreePort(),
            c.fromEnv ? std::map<std::string, std::string>{{"MONGO", mongo}} : std::map<std::string, std::string>{});
        const ProcResult r = ended(wren);
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_TRUE(
            contains(r.out, "config mongodns =>  " + shown + "\nenv mongodns =>  " + (c.fromEnv ? shown : "") + "\n"))
            << r.out;
        EXPECT_TRUE(contains(r.err, "building MongoDB")) << r.err;
        for (const std::string& piece : c.hidden) {
            EXPECT_FALSE(contains(r.out + r.err, piece)) << piece << "\n" << r.out << r.err;
        }
    }
}

// Running against the stack's data stores: SIGTERM ends the process with status 1 about a second later.
TEST(BusStartup, TermSignalEndsWithStatusOne) {
    if (StackMongo().empty() || StackRedis().empty()) GTEST_SKIP() << "local stack not configured";
    WREN_OWN_NATS(nats);
    test::TempDir dir;
    const std::string mongo = StackMongo() + "/" + UniqueName("startup") + "?";
    dir.Write("configer.json", R"({"test.mongo": {"value": "", "devValue": ")" + mongo + R"("},
                                   "test.redis": {"value": "", "devValue": ")" +
                                   StackRedis() + R"(#0"}})");
    auto configer = LocalServer::Configer(nats.NatsUrl(), dir / "configer.json");
    ASSERT_TRUE(configer) << configer.error().Text();

    const int port = FreePort();
    Started wren = startWren(dir, nats.NatsUrl(), port);
    ASSERT_TRUE(PortAccepts(port, 20s)) << wren.proc.Stdout() << wren.proc.Stderr();
    EXPECT_TRUE(contains(wren.proc.Stdout(), "config rediscnf =>  " + StackRedis() + "#0\n")) << wren.proc.Stdout();
    const auto signalled = std::chrono::steady_clock::now();
    wren.proc.Signal(SIGTERM);
    const ProcResult r = ended(wren, 10s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_EQ(r.exitCode, 1) << "signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_GE(took, 900ms);  // and within ended()'s 10 s
}
