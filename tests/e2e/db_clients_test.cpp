// The I/O threads' database clients: how many the process keeps, how long an idle one
// stays, and how long a request waits on a database that does not answer. The database
// is reached through a proxy that counts connections and holds the commands naming a
// marker, standing in for a hung server without stopping the shared one.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <latch>
#include <regex>
#include <thread>
#include <vector>

#include "support/holding_proxy.hpp"
#include "support/mongo_fixture.hpp"
#include "support/wren_service.hpp"

using namespace wren::e2e;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kCat = "65a000000000000000000002";
constexpr const char* kArticle = "65b000000000000000000002";
// Twelve bytes: found by the proxy in a search's text and in an identifier's binary form.
constexpr const char* kMarker = "heldbyproxy1";
const std::string kHeldSearch = fmt::format("/article/search?query=%7B%22key%22%3A%22{}%22%7D", kMarker);
// A detail whose find names the marker; it passes the database's error on.
constexpr const char* kHeldDetail = "/category/detail/68656c64627970726f787931";

uint16_t portOf(const std::string& url) { return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

// wren behind a fresh proxy, with the URL options given, and one article naming the marker.
struct Behind {
    std::unique_ptr<HoldingProxy> proxy;
    std::unique_ptr<WrenService> svc;

    static Behind Start(const std::string& options, const std::string& http) {
        Behind b;
        b.proxy = HoldingProxy::Start(portOf(StackMongo()), kMarker);
        if (!b.proxy) return b;
        b.svc = WrenService::Start("db_clients",
                                   WrenExtras{.http = http,
                                              .mongoServer = "mongodb://127.0.0.1:" + std::to_string(b.proxy->Port()),
                                              .mongoOptions = options});
        if (!b.svc) return b;
        // Seeded past the proxy: the record names the marker too.
        MongoFixture db(StackMongo() + "/" + b.svc->Database() + "?", b.svc->Database());
        db.Insert("article", {fmt::format(R"({{"_id":{{"$oid":"{}"}},"cid":{{"$oid":"{}"}},"title":"{} a",)"
                                          R"("content":"c","sort":0,"createTime":{{"$date":1700000000000}}}})",
                                          kArticle, kCat, kMarker)});
        return b;
    }
};

#define WREN_START_BEHIND(var, options, http) \
    WREN_REQUIRE_STACK();                     \
    auto var = Behind::Start(options, http);  \
    ASSERT_TRUE(var.proxy&& var.svc) << "wren did not start"

json envelope(const std::optional<HttpResponse>& r) {
    if (!r || r->status != 200) return nullptr;
    return json::parse(r->body, nullptr, false);
}

// Requests being handled now, from the service's metrics.
int inFlight(WrenService& svc) {
    HttpClient client("127.0.0.1", svc.Port());
    const auto r = client.Get("/metrics");
    static const std::regex line("\nwren_http_requests_in_flight ([0-9.e+]+)");
    std::smatch m;
    if (!r || !std::regex_search(r->body, m, line)) return -1;
    return static_cast<int>(std::stod(m[1]));
}

// Connections to the database the service's I/O threads began, from its metrics.
double connects(WrenService& svc) {
    HttpClient client("127.0.0.1", svc.Port());
    const auto r = client.Get("/metrics");
    static const std::regex line("\nwren_db_connects_total ([0-9.e+]+)");
    std::smatch m;
    if (!r || !std::regex_search(r->body, m, line)) return -1;
    return std::stod(m[1]);
}

bool waitInFlight(WrenService& svc, int n, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (inFlight(svc) >= n) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

// A command the database does not answer fails at the URL's socketTimeoutMS (here 1 s,
// retried once by the driver) with the failure envelope, long before the hold ends.
TEST(DbClients, HeldCommandFailsAtTheUrlsSocketTimeout) {
    WREN_START_BEHIND(b, "socketTimeoutMS=1000", "ioThreads: 1, workers: 1");
    const json j = envelope(b.svc->Http().Get(kHeldDetail));
    ASSERT_TRUE(j.is_object()) << b.svc->Stdout();
    EXPECT_EQ(j["errorNo"], 500) << j.dump();
    EXPECT_TRUE(j["result"].is_null()) << j.dump();
    EXPECT_NE(j["errorDesc"].get<std::string>().find("timeout"), std::string::npos) << j.dump();
    // The proxy still holds the command: the answer came from the time-out, not from the database.
    b.proxy->Release();
}

// Without socketTimeoutMS in the URL a held command still fails, at the default deadline
// of 10 s (twice: the driver retries once), instead of waiting for the driver's own five
// minutes; before, it waited for the proxy to let go.
TEST(DbClients, HeldCommandFailsAtTheDefaultDeadline) {
    WREN_START_BEHIND(b, "", "ioThreads: 1, workers: 1");
    const json j = envelope(b.svc->Http().Get(kHeldDetail));
    ASSERT_TRUE(j.is_object()) << b.svc->Stdout();
    EXPECT_EQ(j["errorNo"], 500) << j.dump() << "\n(a success means the request waited for the proxy's release)";
    EXPECT_TRUE(j["result"].is_null()) << j.dump();
    EXPECT_NE(j["errorDesc"].get<std::string>().find("timeout"), std::string::npos) << j.dump();
    b.proxy->Release();
}

// A request waiting for a client of its thread gives up at the same deadline: with one
// client, a list behind a held search answers the failure envelope, not the search's fate.
TEST(DbClients, WaitForAFreeClientEndsAtTheDeadline) {
    WREN_START_BEHIND(b, "maxPoolSize=1&socketTimeoutMS=2500", "ioThreads: 1, workers: 1");
    auto held = std::async(std::launch::async, [&] {
        HttpClient client("127.0.0.1", b.svc->Port());
        return client.Get(kHeldSearch);
    });
    ASSERT_TRUE(b.proxy->WaitHeld(10s)) << b.svc->Stdout();
    HttpClient client("127.0.0.1", b.svc->Port());
    const json j = envelope(client.Get("/article/list"));
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["errorNo"], 500) << j.dump();
    EXPECT_NE(j["errorDesc"].get<std::string>().find("no database client"), std::string::npos) << j.dump();
    b.proxy->Release();
    held.wait();
}

// maxPoolSize bounds the clients of all I/O threads together: thirty held searches spread
// over three threads hold at most two commands (one client each) at the database, and
// every one of them is answered once the database answers again.
TEST(DbClients, MaxPoolSizeBoundsTheClientsOfAllThreads) {
    constexpr int kRequests = 30;  // twelve on each of two threads before the third gets any
    WREN_START_BEHIND(b, "maxPoolSize=2", "ioThreads: 3, workers: 1");
    const int before = b.proxy->Open();  // the pool's, of start-up
    std::vector<std::future<std::optional<HttpResponse>>> answers;
    for (int i = 0; i < kRequests; ++i) {
        answers.push_back(std::async(std::launch::async, [&] {
            HttpClient client("127.0.0.1", b.svc->Port());
            return client.Get(kHeldSearch);
        }));
    }
    // Every request is in its handler, waiting for the database or for a client.
    ASSERT_TRUE(waitInFlight(*b.svc, kRequests, 10s)) << inFlight(*b.svc);
    ASSERT_TRUE(b.proxy->WaitHeld(5s, 2));
    EXPECT_FALSE(b.proxy->WaitHeld(2s, 3)) << "more clients than maxPoolSize at the database";
    EXPECT_LE(b.proxy->PeakHeld(), 2);
    EXPECT_LE(b.proxy->PeakOpen(), before + 2);

    b.proxy->Release();
    for (auto& a : answers) {
        const json j = envelope(a.get());
        ASSERT_TRUE(j.is_object());
        EXPECT_EQ(j["errorNo"], 200) << j.dump();
        EXPECT_EQ(j["result"]["total"], 1) << j.dump();
    }
}

// A client unused for longer than the URL's maxIdleTimeMS is closed, with its connection.
TEST(DbClients, IdleClientsCloseAfterMaxIdleTime) {
    WREN_START_BEHIND(b, "maxIdleTimeMS=500", "ioThreads: 1, workers: 1");
    const int before = b.proxy->Open();
    const json j = envelope(b.svc->Http().Get("/article/list"));
    ASSERT_TRUE(j.is_object());
    ASSERT_EQ(j["errorNo"], 200) << j.dump();
    ASSERT_GT(b.proxy->PeakOpen(), before) << "the request used no client of its own";
    EXPECT_TRUE(b.proxy->WaitOpenAtMost(before, 10s)) << b.proxy->Open() << " open, " << before << " before";
    // A later request makes a new client and is served as before.
    EXPECT_EQ(envelope(b.svc->Http().Get("/article/list"))["errorNo"], 200);
}

// Under a load that wants more clients than maxPoolSize (64 connections, each list a find
// and a count on clients of their own, over four threads, against 16 places), requests
// wait for the clients of their thread instead of closing clients of others: once every
// thread holds clients, 64 x 20 more lists begin at most a pool's worth of connections.
TEST(DbClients, LoadAboveTheBoundMakesNoConnectionPerRequest) {
    constexpr int kConnections = 64;
    constexpr int kWarm = 5, kCounted = 20;
    constexpr int kMaxClients = 16;
    WREN_START_SERVICE(
        svc, "db_clients",
        WrenExtras{.http = "ioThreads: 4, workers: 1", .mongoOptions = "maxPoolSize=" + std::to_string(kMaxClients)});
    std::atomic<int> failed{0};
    std::latch warm(kConnections + 1), counted(kConnections + 1);
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.emplace_back([&] {
            HttpClient client("127.0.0.1", svc.Port());
            auto lists = [&](int n) {
                for (int k = 0; k < n; ++k) {
                    const json j = envelope(client.Get("/article/list?page=1&size=5"));
                    if (!j.is_object() || j["errorNo"] != 200) ++failed;
                }
            };
            lists(kWarm);
            warm.arrive_and_wait();
            lists(kCounted);
            counted.arrive_and_wait();
        });
    }
    warm.arrive_and_wait();
    const double before = connects(svc);
    counted.arrive_and_wait();
    const double after = connects(svc);
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed.load(), 0);
    ASSERT_GE(before, 1) << "no connect counted";
    EXPECT_LE(after - before, kMaxClients) << "connects during " << kConnections * kCounted << " lists";
}
