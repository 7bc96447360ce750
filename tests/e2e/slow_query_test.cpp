// Requests wait on the database without holding their I/O thread: with one I/O thread and
// one worker, a request whose database command is held back leaves every other connection
// of that thread served. The command is held by a proxy in front of the real database.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <future>

#include "support/holding_proxy.hpp"
#include "support/mongo_fixture.hpp"
#include "support/wren_service.hpp"

using namespace wren::e2e;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kCat = "65a000000000000000000001";
constexpr const char* kArticle = "65b000000000000000000001";
constexpr const char* kMarker = "heldbytheproxy";

uint16_t portOf(const std::string& url) { return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

}  // namespace

TEST(SlowQuery, OtherConnectionsOfTheThreadAreServed) {
    WREN_REQUIRE_STACK();
    auto proxy = HoldingProxy::Start(portOf(StackMongo()), kMarker);
    ASSERT_TRUE(proxy);
    WREN_START_SERVICE(svc, "slow_query",
                       WrenExtras{.http = "ioThreads: 1, workers: 1",
                                  .mongoServer = "mongodb://127.0.0.1:" + std::to_string(proxy->Port())});
    // Seeded past the proxy: the record names the marker too.
    MongoFixture db(StackMongo() + "/" + svc.Database() + "?", svc.Database());
    db.Insert("article", {fmt::format(R"({{"_id":{{"$oid":"{}"}},"cid":{{"$oid":"{}"}},"title":"{} a","content":"c",)"
                                      R"("sort":0,"createTime":{{"$date":1700000000000}}}})",
                                      kArticle, kCat, kMarker)});

    // The search names the marker, so its find and its count wait at the proxy: both are
    // held at once, as the count is sent beside the find rather than after it.
    auto slow = std::async(std::launch::async, [&] {
        HttpClient client("127.0.0.1", svc.Port());
        return client.Get(fmt::format("/article/search?query=%7B%22key%22%3A%22{}%22%7D", kMarker));
    });
    ASSERT_TRUE(proxy->WaitHeld(10s, 2)) << svc.Stdout();

    // Meanwhile, new connections and their database calls on the same thread are answered.
    const std::string paths[] = {"/article/list", fmt::format("/article/detail/{}", kArticle), "/healthz",
                                 "/article/list?page=2"};
    for (const auto& path : paths) {
        HttpClient client("127.0.0.1", svc.Port());
        const auto r = client.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    }
    EXPECT_TRUE(proxy->Holding());
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the held search ended early";

    proxy->Release();
    const auto answer = slow.get();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const json j = json::parse(answer->body);
    ASSERT_EQ(j["result"]["list"].size(), 1u) << j.dump();
    EXPECT_EQ(j["result"]["list"][0]["_id"], kArticle);
    EXPECT_EQ(j["result"]["total"], 1) << j.dump();
}
