// A server list in the bus setting: the first connection tries each server, and a
// reconnection goes to another node of the cluster.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "../support/temp_dir.hpp"
#include "bus_servers.hpp"
#include "support/stack.hpp"
#include "support/wren_service.hpp"

namespace wren::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// GET /readyz until the bus check is `want` or `within` passes; gives the last body.
std::string busUntil(WrenService& svc, const std::string& want, std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::string body;
    do {
        HttpClient http("127.0.0.1", svc.Port());
        if (auto r = http.Get("/readyz")) {
            body = r->body;
            const Json j = Json::parse(body, nullptr, false);
            if (!j.is_discarded() && j["checks"]["bus"] == want) return body;
        }
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return body;
}

// Client connections a node of the cluster holds now (its monitoring port); -1 when unknown.
int clients(int monitorPort) {
    HttpClient http("127.0.0.1", monitorPort);
    auto r = http.Get("/varz");
    if (!r || r->status != 200) return -1;
    const Json j = Json::parse(r->body, nullptr, false);
    return j.is_discarded() ? -1 : j.value("connections", -1);
}

}  // namespace

// The first server of the list is down: start-up goes on to the next, serves, and shows the
// whole list (from NATS, with blanks after the comma) with every password masked.
TEST(BusServerList, DeadFirstNodeLiveSecond) {
    WREN_REQUIRE_STACK();
    const std::string dead = "nats://probe:deadpw1@127.0.0.1:" + std::to_string(FreePort());
    const std::string live = StackNats();
    WREN_START_SERVICE(svc, "bus_list", WrenExtras{.env = {{"NATS", dead + ", " + live}}});
    const std::string shown = "nats://probe:******@127.0.0.1:" + dead.substr(dead.rfind(':') + 1) + "," + live;
    EXPECT_TRUE(contains(svc.Stdout(), "conning to nats ====>  " + shown + "\n")) << svc.Stdout();
    EXPECT_TRUE(contains(svc.Stdout(), " nats bus Connected: " + shown + "\n")) << svc.Stdout();
    EXPECT_FALSE(contains(svc.Stdout() + svc.Stderr(), "deadpw1")) << svc.Stdout() << svc.Stderr();
    const std::string body = busUntil(svc, "up", 10s);
    EXPECT_EQ(Json::parse(body)["checks"]["bus"], "up") << body;
}

// Two nodes of a cluster in the list: the node the service is connected to is killed, and the
// service reconnects to the other and its bus is up again. The configuration service takes the
// same list.
TEST(BusServerList, ReconnectsToTheOtherNode) {
    WREN_REQUIRE_STACK();
    const int portA = FreePort(), portB = FreePort(), routeA = FreePort(), routeB = FreePort();
    const int monA = FreePort(), monB = FreePort();
    auto node = [](int port, int route, int otherRoute, int mon) {
        return LocalServer::NatsWith(
            port, {"-cluster_name", "wrenlist", "-cluster", "nats://127.0.0.1:" + std::to_string(route), "-routes",
                   "nats://127.0.0.1:" + std::to_string(otherRoute), "-m", std::to_string(mon)});
    };
    auto a = node(portA, routeA, routeB, monA);
    if (!a) GTEST_SKIP() << a.error().Text();
    auto b = node(portB, routeB, routeA, monB);
    ASSERT_TRUE(b) << b.error().Text();
    ASSERT_TRUE(PortAccepts(monA, 10s) && PortAccepts(monB, 10s));
    const std::string list = a->NatsUrl() + "," + b->NatsUrl();

    test::TempDir dir;
    // The stack's configuration values, served on the cluster.
    dir.Write("configer.json", R"({"wren.mongo": {"value": "", "devValue": ")" + StackMongo() + R"(/wren?"},
                                   "wren.redis": {"value": "", "devValue": ")" +
                                   StackRedis() + R"(#0"}})");
    auto configer = LocalServer::Configer(list, dir / "configer.json");
    ASSERT_TRUE(configer) << configer.error().Text();
    const int beforeA = clients(monA), beforeB = clients(monB);
    ASSERT_GE(beforeA, 0);
    ASSERT_GE(beforeB, 0);

    WREN_START_SERVICE(svc, "bus_cluster", WrenExtras{.env = {{"NATS", list}}});
    ASSERT_EQ(Json::parse(busUntil(svc, "up", 10s))["checks"]["bus"], "up");
    const bool onA = clients(monA) > beforeA;
    ASSERT_TRUE(onA || clients(monB) > beforeB);
    LocalServer& gone = onA ? *a : *b;
    LocalServer& other = onA ? *b : *a;
    gone.Stop();

    EXPECT_TRUE(svc.WaitForStdout(" Got reconnected to " + other.NatsUrl() + "!\n", 15s)) << svc.Stdout();
    const std::string body = busUntil(svc, "up", 10s);
    EXPECT_EQ(Json::parse(body)["checks"]["bus"], "up") << body;
    EXPECT_TRUE(contains(svc.Stdout(), " Got disconnected! Reason: ")) << svc.Stdout();
}

}  // namespace wren::e2e
