#include <gtest/gtest.h>

#include <cstdlib>

#include "../support/temp_dir.hpp"
#include "bus_harness.hpp"
#include "comm/nats_config_mongo.hpp"
#include "comm/redis_client.hpp"
#include "support/stack.hpp"

using namespace wren;
using namespace wren::comm;
using namespace wren::e2e;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSettings = R"({
  "app.mongo": {"value": "mongodb://prod/db?", "devValue": "mongodb://dev/db?"},
  "app.redis": {"value": "prod:6379#1", "devValue": "dev:6379#2"},
  "app.empty": {"value": "", "devValue": ""},
  "app.junk": {"value": "junk", "devValue": "junk"},
  "app.secret": {"value": "", "devValue": "mongodb://u:s3cret@127.0.0.1:1/db?serverSelectionTimeoutMS=200"},
  "app.nopath": {"value": "", "devValue": "mongodb://u:Lo/ngdb?q@127.0.0.1:1"}
})";

// An environment variable set for one test, restored after it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// A configuration service of the test's own, on its own server, with its own settings file.
class Configer : public ::testing::Test {
protected:
    void SetUp() override {
        auto nats = LocalServer::Nats();
        if (!nats) GTEST_SKIP() << nats.error().Text();
        nats_.emplace(std::move(*nats));
        settings_ = dir_.Write("configer.json", kSettings);
        auto configer = LocalServer::Configer(nats_->NatsUrl(), settings_);
        ASSERT_TRUE(configer) << configer.error().Text();
        configer_.emplace(std::move(*configer));
        auto bus = NewNatsBus(nats_->NatsUrl(), -1, 1, {});
        ASSERT_TRUE(bus) << bus.error().Text();
        bus_ = *bus;
    }

    test::TempDir dir_;
    std::filesystem::path settings_;
    std::optional<LocalServer> nats_;
    std::optional<LocalServer> configer_;
    std::shared_ptr<NatsBus> bus_;
};

// A setting's value and development value come back; a missing name is a failure that says so.
TEST_F(Configer, ReadsValues) {
    EXPECT_EQ(bus_->RequestConfig("app.mongo"), "mongodb://prod/db?");
    EXPECT_EQ(bus_->RequestConfigDev("app.mongo"), "mongodb://dev/db?");
    EXPECT_EQ(bus_->RequestConfigDev("app.empty"), "");
    const auto missing = bus_->RequestConfig("app.none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "no setting named \"app.none\"");
    EXPECT_EQ(missing.error().code, 400);
}

// Writes change one member each, are saved atomically and survive a restart of the service.
TEST_F(Configer, WritesAreSaved) {
    EXPECT_EQ(bus_->SetConfig("app.mongo", "mongodb://prod2/db?"), "ok");
    EXPECT_EQ(bus_->SetDevConfig("app.new", "dev-only"), "ok");
    EXPECT_FALSE(bus_->SetConfig("app.mongo", "")) << "a write that carries nothing is refused";
    EXPECT_EQ(bus_->RequestConfig("app.mongo"), "mongodb://prod2/db?");
    EXPECT_EQ(bus_->RequestConfigDev("app.mongo"), "mongodb://dev/db?");
    EXPECT_EQ(bus_->RequestConfigDev("app.new"), "dev-only");

    const auto saved = Json::parse(test::TempDir::Read(settings_));
    EXPECT_EQ(saved["app.mongo"], Json::parse(R"({"value":"mongodb://prod2/db?","devValue":"mongodb://dev/db?"})"));
    EXPECT_EQ(saved["app.new"], Json::parse(R"({"value":"","devValue":"dev-only"})"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 1) << "no temporary file left";

    ASSERT_TRUE(configer_->Restart());
    EXPECT_EQ(bus_->RequestConfig("app.mongo"), "mongodb://prod2/db?");
    EXPECT_EQ(bus_->RequestConfigDev("app.new"), "dev-only");
}

// The MongoDB handle from the development value: "MONGO" replaces the received URL, the lines show both, masked.
TEST_F(Configer, MongoOverrideAfterSuccessfulRequest) {
    if (StackMongo().empty()) GTEST_SKIP() << "local stack not configured";
    const std::string db = UniqueName("cfg");
    const std::string url = StackMongo() + "/" + db + "?serverSelectionTimeoutMS=3000";
    const ScopedEnv env("MONGO", url);
    CapturedStdout out;
    auto mongo = bus_->NewMongoDBFromConfigDev("app.junk");
    ASSERT_TRUE(mongo) << mongo.error().Text();
    EXPECT_EQ(mongo->Database, db);
    EXPECT_TRUE(contains(out.Text(), "config mongodns =>  " + url + "\nenv mongodns =>  " + url +
                                         "\n"
                                         "mongo-format database =>  " +
                                         db + "\n"))
        << out.Text();
    auto coll = mongo->GetCollection("probe");
    ASSERT_TRUE(coll) << coll.error().Text();
    EXPECT_NE(coll->get(), nullptr);
}

// Without "MONGO" the received URL is used: a malformed one is refused, an unreachable one gives the driver's error.
TEST_F(Configer, MongoFromReceivedUrl) {
    const ScopedEnv env("MONGO", "");
    CapturedStdout out;
    auto empty = bus_->NewMongoDBFromConfigDev("app.empty");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().Text().starts_with("config is not format of mongodb://")) << empty.error().Text();
    auto unreachable = bus_->NewMongoDBFromConfigDev("app.secret");
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(contains(out.Text(),
                         "config mongodns =>  mongodb://u:******@127.0.0.1:1/db?serverSelectionTimeoutMS=200\n"
                         "env mongodns =>  \n"))
        << out.Text();
    EXPECT_FALSE(contains(out.Text(), "s3cret"));
    // Without a path, the last "/" and "?" lie in the password: the database found between them is not shown.
    EXPECT_FALSE(bus_->NewMongoDBFromConfigDev("app.nopath"));
    EXPECT_TRUE(contains(out.Text(), "config mongodns =>  mongodb://u:******@127.0.0.1:1\n")) << out.Text();
    EXPECT_TRUE(contains(out.Text(), "mongo-format database =>  ******\n")) << out.Text();
    EXPECT_FALSE(contains(out.Text(), "ngdb")) << out.Text();
}

// "REDIS" replaces the received address; the client is made without contacting the server.
TEST_F(Configer, RedisOverrideAndReceivedAddress) {
    {
        const ScopedEnv env("REDIS", "127.0.0.1:1#5#user#pw");
        CapturedStdout out;
        auto client = bus_->NewRedisFromConfigDev("app.junk");
        ASSERT_TRUE(client) << client.error().Text();
        EXPECT_EQ((*client)->Options().Addr, "127.0.0.1:1");
        EXPECT_EQ((*client)->Options().DB, 5);
        EXPECT_EQ((*client)->Options().Password, "pw");
        EXPECT_TRUE(
            contains(out.Text(),
                     "config rediscnf =>  127.0.0.1:1#5#user#******\nenv rediscnf =>  127.0.0.1:1#5#user#******\n"
                     "redis-format addr =>  127.0.0.1:1\n"))
            << out.Text();
        EXPECT_FALSE((*client)->Command({"PING"})) << "the first command is the first contact";
    }
    const ScopedEnv env("REDIS", "");
    auto dev = bus_->NewRedisFromConfigDev("app.redis");
    ASSERT_TRUE(dev);
    EXPECT_EQ((*dev)->Options().Addr, "dev:6379");
    auto prod = bus_->NewRedisFromConfig("app.redis");
    ASSERT_TRUE(prod);
    EXPECT_EQ((*prod)->Options().DB, 1);
    auto empty = bus_->NewRedisFromConfigDev("app.empty");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().Text().ends_with("当前 ")) << empty.error().Text();
}

// The overrides still need an answer: with no service on the bus the constructors fail although both are set.
TEST(ConfigerAbsent, OverridesNeedAnAnswer) {
    WREN_OWN_NATS(server);
    auto bus = NewNatsBus(server.NatsUrl(), -1, 1, {});
    ASSERT_TRUE(bus);
    const ScopedEnv mongo("MONGO", "mongodb://127.0.0.1:1/db?");
    const ScopedEnv redis("REDIS", "127.0.0.1:1#0");
    CapturedStdout out;
    auto m = (*bus)->NewMongoDBFromConfigDev("app.mongo");
    auto r = (*bus)->NewRedisFromConfigDev("app.redis");
    ASSERT_FALSE(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(m.error().Text(), "No responders available for request");
    EXPECT_EQ(r.error().Text(), "No responders available for request");
    EXPECT_FALSE(contains(out.Text(), "mongodns")) << out.Text();
}

// The wait is 5 seconds unless a trailing duration replaces it; values of other types are skipped.
TEST(ConfigerAbsent, TimeoutOptionSetsTheWait) {
    WREN_OWN_NATS(server);
    auto bus = NewNatsBus(server.NatsUrl(), -1, 1, {});
    ASSERT_TRUE(bus);
    // A service that takes requests and never answers.
    natsSubscription* raw = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&raw, (*bus)->GetNatsConn(), "request.configer"), NATS_OK);
    NatsSubPtr silent(raw);
    natsConnection_Flush((*bus)->GetNatsConn());

    auto timed = [&](auto&&... opts) {
        const auto begin = std::chrono::steady_clock::now();
        auto r = (*bus)->RequestConfig("k", opts...);
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().Text(), "Timeout");
        }
        return std::chrono::steady_clock::now() - begin;
    };
    // The default wait runs beside the short one: the short one ends while the default still waits.
    std::atomic<bool> defaultEnded{false};
    std::chrono::steady_clock::duration defaultWait{};
    std::thread byDefault([&] {
        defaultWait = timed(42);
        defaultEnded = true;
    });
    const auto shortWait = timed(std::string("text"), 300ms, 2s);
    EXPECT_FALSE(defaultEnded) << "the option's wait was not shorter than the default";
    byDefault.join();
    EXPECT_GE(shortWait, 290ms);
    EXPECT_GE(defaultWait, 4900ms);
}
