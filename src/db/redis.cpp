#include "db/redis.hpp"

#include "comm/nats.hpp"
#include "comm/redis_client.hpp"

namespace wren::db {

Result<std::shared_ptr<comm::RedisClient>> NewConfigRedisClient(comm::NatsBus& bus, const conf::AppConf& conf) {
    return bus.NewRedisFromConfigDev(conf.Configer.Redis);
}

Status PingRedis(comm::RedisClient& redis) {
    auto reply = redis.Command({"PING"});
    if (!reply) return Fail(reply.error());
    if (reply->str != "PONG") return Fail("redis answered " + reply->str);
    return {};
}

}  // namespace wren::db
