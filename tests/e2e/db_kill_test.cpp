// The database killed and started again under load, many times: every I/O thread keeps
// answering through each outage and after it, and reads succeed again once it is back.
// The URL asks for a topology check every half second, so the clients often check a
// server whose connection the kill broke (which once left a thread blocked on the
// driver's own lock for good).
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus_servers.hpp"
#include "support/raw_conn.hpp"
#include "support/wren_service.hpp"

namespace wren::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kIoThreads = 3;
// Connections are packed onto few threads, at most twelve to a thread before the last
// one is used: this many reach every thread.
constexpr int kProbes = 12 * kIoThreads + 4;
constexpr int kLoaders = 8;
constexpr int kKills = 8;

// One kept-alive connection asking one request at a time; the answer's body, or nothing
// when the connection ends or no whole answer arrives before `deadline`.
class Conn {
public:
    explicit Conn(int port) : port_(port) {}

    std::optional<std::string> Get(const std::string& target, Clock::time_point deadline) {
        if (!c_ || c_->Closed()) c_ = RawConn::Open(port_);
        if (!c_ || !c_->Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return drop();
        std::string in;
        size_t head = std::string::npos;
        size_t want = 0;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || c_->Closed()) return drop();
            in += c_->Read(left, head == std::string::npos ? "\r\n\r\n" : std::string_view{});
            if (head == std::string::npos) {
                head = in.find("\r\n\r\n");
                if (head == std::string::npos) continue;
                const auto cl = in.find("Content-Length: ");
                if (cl == std::string::npos || cl > head) return drop();
                want = head + 4 + std::stoul(in.substr(cl + 16));
            }
            if (in.size() >= want) return in.substr(head + 4, want - head - 4);
        }
    }

private:
    std::optional<std::string> drop() {
        c_.reset();
        return std::nullopt;
    }
    int port_;
    std::unique_ptr<RawConn> c_;
};

// Each probe connection answers /healthz before the deadline (asked again on a new
// connection when the service closed an idle one). Gives how many did not.
int silentProbes(std::vector<Conn>& probes, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    int silent = 0;
    for (auto& p : probes) {
        auto body = p.Get("/healthz", deadline);
        if (!body) body = p.Get("/healthz", deadline);
        if (!body || body->find("\"up\"") == std::string::npos) ++silent;
    }
    return silent;
}

TEST(DbKill, EveryIoThreadAnswersAcrossDatabaseKills) {
    WREN_REQUIRE_STACK();
    auto ferret = LocalServer::Ferret(FreePort());
    if (!ferret) GTEST_SKIP() << ferret.error().Text();
    WREN_START_SERVICE(svc, "db_kill",
                       WrenExtras{.http = "ioThreads: " + std::to_string(kIoThreads) + ", workers: 2",
                                  .mongoServer = "mongodb://127.0.0.1:" + std::to_string(ferret->Port()),
                                  .mongoOptions = "heartbeatFrequencyMS=500&connectTimeoutMS=2000"});
    const int port = svc.Port();

    std::vector<Conn> probes;
    for (int i = 0; i < kProbes; ++i) probes.emplace_back(port);
    ASSERT_EQ(silentProbes(probes, 20s), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, failed{0};
    std::vector<std::thread> loaders;
    // The loaders end on every way out of the test, a failed assertion's included.
    struct Joiner {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Joiner() {
            stop = true;
            for (auto& t : threads) t.join();
        }
    } joiner{stop, loaders};
    for (int i = 0; i < kLoaders; ++i) {
        loaders.emplace_back([&, i] {
            Conn c(port);
            const std::string target = i % 2 ? "/article/list?page=1&size=5" : "/category/list";
            while (!stop.load()) {
                const auto body = c.Get(target, Clock::now() + 30s);
                const Json j = body ? Json::parse(*body, nullptr, false) : Json();
                if (j.is_object() && j["errorNo"] == 200) ++served;
                else ++failed;
            }
        });
    }
    // A bounded poll: true once `done` holds, false when `within` passed first.
    auto until = [](auto done, Clock::duration within) {
        const auto deadline = Clock::now() + within;
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };

    for (int k = 0; k < kKills; ++k) {
        SCOPED_TRACE("kill " + std::to_string(k + 1));
        const int servedBefore = served.load();
        ASSERT_TRUE(until([&] { return served.load() > servedBefore + 20; }, 60s)) << "reads did not come back";
        const int failedBefore = failed.load();
        ferret->Proc().Signal(SIGKILL);
        ASSERT_TRUE(until([&] { return failed.load() > failedBefore; }, 30s)) << "no read met the outage";
        EXPECT_EQ(silentProbes(probes, 20s), 0) << "an I/O thread stopped answering while the database was down";
        ASSERT_TRUE(ferret->Restart());
        const int servedDown = served.load();
        ASSERT_TRUE(until([&] { return served.load() > servedDown + 20; }, 60s)) << "reads did not come back";
        EXPECT_EQ(silentProbes(probes, 20s), 0) << "an I/O thread stopped answering after the database came back";
    }
}

}  // namespace
}  // namespace wren::e2e
