#pragma once
// The service's Redis client, from the configuration service's answer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "conf/app.hpp"
#include "util/error.hpp"

namespace wren::comm {
class NatsBus;
class RedisClient;
class RedisVersion;
}  // namespace wren::comm

namespace wren::db {

// Asks for the development Redis address under Configer.Redis; the client connects
// at its first command.
Result<std::shared_ptr<comm::RedisClient>> NewConfigRedisClient(comm::NatsBus& bus, const conf::AppConf& conf);

// The server's answer to PING (within the client's own I/O time-out).
Status PingRedis(comm::RedisClient& redis);

// The content version of every copy, in Redis: advanced by each write before its answer,
// read by each cached read; Outages counts the times a write may have gone unrecorded.
// comm::RedisVersion does the work (from fibers, without blocking the thread, within
// `bound`; its header says why a value within its lease may be used): this is its face for
// the layers above, which may not include comm's headers (the hiredis fence), so its types
// are restated here and translated.
class ContentVersion {
public:
    ContentVersion(std::shared_ptr<comm::RedisClient> redis, std::chrono::microseconds bound);
    ~ContentVersion();
    ContentVersion(const ContentVersion&) = delete;
    ContentVersion& operator=(const ContentVersion&) = delete;

    Result<std::string> Read();
    // The version this thread took last, and whether it is still current; no round trip.
    // comm::RedisVersion::Taken, restated for the layers above.
    struct Taken {
        std::string value;
        bool current = false;
    };
    std::optional<Taken> Last();
    Result<std::string> Advance();
    uint64_t RoundTrips() const;
    uint64_t Outages() const;
    // Redis refuses to store the version (full): every read goes to the database meanwhile.
    bool Refused() const;

private:
    std::unique_ptr<comm::RedisVersion> impl_;
};

// The key every copy shares.
inline constexpr std::string_view kContentVersionKey = "wren:content:version";

}  // namespace wren::db
