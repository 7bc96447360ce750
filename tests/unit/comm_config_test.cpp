#include <gtest/gtest.h>

#include "comm/nats_config_mongo.hpp"
#include "comm/nats_config_redis.hpp"
#include "comm/nats_const_pay.hpp"

using namespace wren::comm;

struct MongoCase {
    const char* url;
    std::optional<std::string> database;
};

// The database sits between the last "/" and the last "?"; without a "?" behind the last "/" there is none.
TEST(CommConfig, MongoDatabaseTable) {
    const MongoCase cases[] = {
        {"mongodb://127.0.0.1:27017/wren?", "wren"},
        {"mongodb://u:p@h:1/wren?authSource=admin", "wren"},
        {"mongodb://127.0.0.1:27017/wren", std::nullopt},
        {"mongodb://h/wren?authSource=admin/x", std::nullopt},
        {"mongodb://h/?x=1", ""},
        {"wren?", "wren"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MongoDatabaseOf(c.url), c.database) << c.url;
}

// Malformed URLs are refused with the format message (an example URL), before any connection.
TEST(CommConfig, CreateMongoFormatError) {
    for (const char* url : {"mongodb://127.0.0.1:1/wren", "mongodb://127.0.0.1:1/?", "mongodb://h:1/db?a=/b", ""}) {
        auto db = createMongo(url);
        ASSERT_FALSE(db) << url;
        EXPECT_EQ(db.error().Text(),
                  "config is not format of mongodb://user:password@127.0.0.1:27017/database?authSource=admin")
            << url;
    }
}

// A URL the driver cannot read gives the driver's error.
TEST(CommConfig, CreateMongoBadUrl) {
    auto db = createMongo("notmongo://h/db?");
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().Text().find("Invalid"), std::string::npos) << db.error().Text();
}

struct RedisCase {
    const char* name;
    std::string addr;
    bool ok;
    std::string host;
    int64_t db;
    std::string user, password;
};

// Two fields are required; user and password count only with exactly four fields.
TEST(CommConfig, RedisAddressTable) {
    const RedisCase cases[] = {
        {"two fields", "127.0.0.1:6379#0", true, "127.0.0.1:6379", 0, "", ""},
        {"three fields ignore the third", "h:1#2#user", true, "h:1", 2, "", ""},
        {"four fields set credentials", "h:1#3#user#pw", true, "h:1", 3, "user", "pw"},
        {"five fields ignore credentials", "h:1#3#user#pw#x", true, "h:1", 3, "", ""},
        {"signed database", "h:1#+4", true, "h:1", 4, "", ""},
        {"negative database", "h:1#-1", true, "h:1", -1, "", ""},
        {"empty host is kept", "#0", true, "", 0, "", ""},
        {"empty database", "h:1#", false, "", 0, "", ""},
        {"not a number", "h:1#one", false, "", 0, "", ""},
        {"trailing junk", "h:1#1x", false, "", 0, "", ""},
        {"double sign", "h:1#+-1", false, "", 0, "", ""},
    };
    for (const auto& c : cases) {
        auto opts = ParseRedisAddress(c.addr);
        ASSERT_EQ(opts.has_value(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(opts.error().Text(), "非法redis数据库 id") << c.name;
            continue;
        }
        EXPECT_EQ(opts->Addr, c.host) << c.name;
        EXPECT_EQ(opts->DB, c.db) << c.name;
        EXPECT_EQ(opts->Username, c.user) << c.name;
        EXPECT_EQ(opts->Password, c.password) << c.name;
    }
}

// An address without "#" is refused with the message that quotes it.
TEST(CommConfig, RedisAddressWithoutHash) {
    for (const std::string addr : {"127.0.0.1:6379", ""}) {
        auto c = createRedisClient(addr);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().Text(), "无效redis地址 需要 127.0.0.1:6379#0#用户名#密码 当前 " + addr);
    }
}

// The pay subjects are stream#subject#consumer addresses named after the app.
TEST(CommConfig, PaySubjects) {
    EXPECT_EQ(NewAppPaySuccSubject("shop"), "shop-pay-succ#shop.paysucc#shop-paysucc-queue");
    EXPECT_EQ(NewAppPayFailSubject("shop"), "shop-pay-fail#shop.payfail#shop-payfail-queue");
    for (size_t i = 0; i < kPayApps; ++i) EXPECT_EQ(PaySubjects(i).Succ, NewAppPaySuccSubject(PaySubjects(i).App));
}
