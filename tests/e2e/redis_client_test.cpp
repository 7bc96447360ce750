#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "bus_harness.hpp"
#include "comm/nats_config_redis.hpp"
#include "comm/redis_client.hpp"

using namespace wren;
using namespace wren::comm;
using namespace wren::e2e;

namespace {

// A redis-server of the test's own: the default user needs "defpw", user alice has "s3cret".
std::optional<LocalServer> ownRedis() {
    auto r = LocalServer::Redis(LocalServer::kChoosePort,
                                {"--requirepass", "defpw", "--user", "alice", "on", ">s3cret", "~*", "&*", "+@all"});
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::shared_ptr<RedisClient> client(const std::string& addr) {
    auto c = createRedisClient(addr);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
}

std::string addrOf(const LocalServer& s) { return "127.0.0.1:" + std::to_string(s.Port()); }

}  // namespace

// An unreachable server still gives a client; its first command fails with the dial error.
TEST(RedisClient, UnreachableServerFailsAtFirstCommand) {
    auto c = client("127.0.0.1:" + std::to_string(FreePort()) + "#0");
    ASSERT_TRUE(c);
    const auto r = c->Command({"PING"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("redis: dial 127.0.0.1:"), std::string::npos) << r.error().Text();
}

// Four fields authenticate as that user on that database; fewer fields send no credentials.
TEST(RedisClient, CredentialsAndDatabase) {
    auto server = ownRedis();
    ASSERT_TRUE(server);
    auto alice = client(addrOf(*server) + "#2#alice#s3cret");
    ASSERT_TRUE(alice->Command({"SET", "k", std::string("v\0w", 3)}));
    const auto got = alice->Command({"GET", "k"});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->type, RedisReply::Type::String);
    EXPECT_EQ(got->str, std::string("v\0w", 3));

    auto onDb0 = client(addrOf(*server) + "#0#alice#s3cret");
    const auto absent = onDb0->Command({"GET", "k"});
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->type, RedisReply::Type::Nil) << "the key lives in database 2";

    const auto wrong = client(addrOf(*server) + "#0#alice#nope")->Command({"PING"});
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().Text().find("WRONGPASS"), std::string::npos) << wrong.error().Text();
    const auto three = client(addrOf(*server) + "#0#alice")->Command({"PING"});
    ASSERT_FALSE(three);
    EXPECT_NE(three.error().Text().find("NOAUTH"), std::string::npos) << three.error().Text();
}

// A server error reply is a failure; the connection stays usable.
TEST(RedisClient, ErrorReplies) {
    auto server = ownRedis();
    ASSERT_TRUE(server);
    auto c = client(addrOf(*server) + "#0#alice#s3cret");
    const auto bad = c->Command({"NOSUCHCOMMAND"});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Text().find("unknown command"), std::string::npos) << bad.error().Text();
    const auto pong = c->Command({"PING"});
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, RedisReply::Type::Status);
    EXPECT_EQ(pong->str, "PONG");
}

// After the server restarts, the next command runs on a fresh connection.
TEST(RedisClient, ReconnectsAfterLoss) {
    auto server = ownRedis();
    ASSERT_TRUE(server);
    auto c = client(addrOf(*server) + "#1#alice#s3cret");
    ASSERT_TRUE(c->Command({"SET", "k", "1"}));
    ASSERT_TRUE(server->Restart());
    const auto after = c->Command({"SET", "k", "2"});
    ASSERT_TRUE(after) << after.error().Text();
    const auto got = c->Command({"GET", "k"});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->str, "2");
}

// Commands from many threads at once all land.
TEST(RedisClient, ConcurrentUse) {
    auto server = ownRedis();
    ASSERT_TRUE(server);
    auto c = client(addrOf(*server) + "#0#alice#s3cret");
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) failures += c->Command({"INCR", "n"}) ? 0 : 1;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    const auto n = c->Command({"GET", "n"});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->str, std::to_string(kThreads * kEach));
}
