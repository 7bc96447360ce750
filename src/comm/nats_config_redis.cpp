#include "comm/nats_config_redis.hpp"

#include <charconv>
#include <cstdlib>
#include <vector>

#include "comm/nats.hpp"
#include "comm/nats_config.hpp"
#include "comm/text.hpp"
#include "util/console.hpp"
#include "util/redact.hpp"

namespace wren::comm {
namespace {

constexpr std::string_view kRedisExample = "127.0.0.1:6379#0#用户名#密码";

std::vector<std::string_view> splitHash(std::string_view s) {
    std::vector<std::string_view> out;
    for (size_t start = 0;;) {
        const size_t at = s.find('#', start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// Decimal digits with an optional sign, nothing else.
bool parseInt(std::string_view s, int64_t& out) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() == '-') return false;
    }
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

Result<std::shared_ptr<RedisClient>> redisFromAnswer(Result<std::string> answer) {
    const char* envValue = std::getenv("REDIS");
    const std::string env = envValue ? envValue : "";
    if (!answer) {
        if (!StartWithoutConfigService(answer.error())) return Fail(answer.error());
        return createRedisClient(env);
    }
    std::string addr = std::move(*answer);
    if (!env.empty()) addr = env;
    console::Println("config rediscnf => ", redact::MaskRedisPassword(addr));
    console::Println("env rediscnf => ", redact::MaskRedisPassword(env));
    return createRedisClient(addr);
}

}  // namespace

Result<RedisOptions> ParseRedisAddress(std::string_view rediscnf) {
    const auto fields = splitHash(rediscnf);
    if (fields.size() < 2) {
        return Fail("无效redis地址 需要 " + std::string(kRedisExample) + " 当前 " +
                    redact::MaskRedisPassword(rediscnf));
    }
    console::Println("redis-format addr => ", redact::MaskUrlPassword(fields[0]));
    RedisOptions opts;
    opts.Addr = std::string(fields[0]);
    if (!parseInt(fields[1], opts.DB)) return Fail("非法redis数据库 id");
    if (fields.size() == 4) {
        opts.Username = std::string(fields[2]);
        opts.Password = std::string(fields[3]);
    }
    return opts;
}

Result<std::shared_ptr<RedisClient>> createRedisClient(std::string_view rediscnf) {
    auto opts = ParseRedisAddress(rediscnf);
    if (!opts) return Fail(opts.error());
    return std::make_shared<RedisClient>(std::move(*opts));
}

Result<std::shared_ptr<RedisClient>> NatsBus::NewRedisFromConfig(std::string_view redisConfKey) {
    return redisFromAnswer(RequestConfig(redisConfKey));
}

Result<std::shared_ptr<RedisClient>> NatsBus::NewRedisFromConfigDev(std::string_view redisConfKey) {
    return redisFromAnswer(RequestConfigDev(redisConfKey));
}

}  // namespace wren::comm
