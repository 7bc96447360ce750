#include "db/redis.hpp"

#include "comm/nats.hpp"
#include "comm/redis_client.hpp"

namespace wren::db {

Result<std::shared_ptr<comm::RedisClient>> NewConfigRedisClient(comm::NatsBus& bus, const conf::AppConf& conf) {
    return bus.NewRedisFromConfigDev(conf.Configer.Redis);
}

}  // namespace wren::db
