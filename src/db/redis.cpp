/*
 * Gets the service's Redis client from the configuration, checks that the server answers, and
 * wraps comm::RedisVersion as ContentVersion. Each ContentVersion call passes straight to the one
 * RedisVersion it owns, so no state is kept here.
 */
#include "db/redis.hpp"

#include "comm/nats.hpp"
#include "comm/redis_client.hpp"
#include "comm/redis_version.hpp"

namespace wren::db {

Result<std::shared_ptr<comm::RedisClient>> NewConfigRedisClient(comm::NatsBus& bus, const conf::AppConf& conf) {
    return bus.NewRedisFromConfigDev(conf.Configer.Redis);
}

Status PingRedis(comm::RedisClient& redis) {
    auto reply = redis.Command({"PING"});
    if (!reply) return Fail(reply.error());
    // A command can succeed and still bring another answer; its text goes into the failure.
    if (reply->str != "PONG") return Fail("redis answered " + reply->str);
    return {};
}

ContentVersion::ContentVersion(std::shared_ptr<comm::RedisClient> redis, std::chrono::microseconds bound)
    : impl_(std::make_unique<comm::RedisVersion>(std::move(redis), std::string(kContentVersionKey),
                                                 comm::RedisVersion::Options{.bound = bound})) {}

// Defined here, where comm::RedisVersion is complete: the header only declares it, and unique_ptr
// needs the full type to delete it.
ContentVersion::~ContentVersion() = default;

Result<std::string> ContentVersion::Read() { return impl_->Read(); }

std::optional<ContentVersion::Taken> ContentVersion::Last() {
    auto t = impl_->Last();
    if (!t) return std::nullopt;
    return Taken{std::move(t->value), t->current};
}

Result<std::string> ContentVersion::Advance() { return impl_->Advance(); }

uint64_t ContentVersion::RoundTrips() const { return impl_->RoundTrips(); }

uint64_t ContentVersion::Outages() const { return impl_->Outages(); }

bool ContentVersion::Refused() const { return impl_->Refused(); }

}  // namespace wren::db
