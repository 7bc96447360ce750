#pragma once
// The Redis client made from the configuration service's answer.
#include <memory>
#include <string>
#include <string_view>

#include "comm/redis_client.hpp"

namespace wren::comm {

// A Redis address "addr#db[#user#password]": user and password count only when the
// text has exactly four fields. Prints the server address it found.
Result<RedisOptions> ParseRedisAddress(std::string_view rediscnf);

// The client for an address; no server is contacted until its first command.
Result<std::shared_ptr<RedisClient>> createRedisClient(std::string_view rediscnf);

}  // namespace wren::comm
