#pragma once
// The service's Redis client, from the configuration service's answer.
#include <memory>

#include "conf/app.hpp"
#include "util/error.hpp"

namespace wren::comm {
class NatsBus;
class RedisClient;
}  // namespace wren::comm

namespace wren::db {

// Asks for the development Redis address under Configer.Redis; the client connects
// at its first command.
Result<std::shared_ptr<comm::RedisClient>> NewConfigRedisClient(comm::NatsBus& bus, const conf::AppConf& conf);

// The server's answer to PING (within the client's own I/O time-out).
Status PingRedis(comm::RedisClient& redis);

}  // namespace wren::db
