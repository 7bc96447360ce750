#pragma once
// A Redis client that contacts no server until its first command, then keeps a small
// pool of connections: each one authenticated and on the selected database, and a
// lost one replaced by a fresh connection. Safe for concurrent use.
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

struct redisContext;

namespace wren::comm {

struct RedisOptions {
    std::string Addr;  // host:port ([v6]:port); empty is localhost:6379
    int64_t DB = 0;
    std::string Username;  // AUTH user password when set
    std::string Password;
};

struct HostPort {
    std::string host;
    int port = 0;
};
// host:port ([v6]:port) of a Redis address; empty is localhost:6379.
Result<HostPort> SplitRedisAddr(std::string_view addr);

// A reply of the server; an error reply comes back as a failure instead.
struct RedisReply {
    enum class Type { Nil, String, Status, Integer, Array };
    Type type = Type::Nil;
    std::string str;  // String and Status
    int64_t integer = 0;
    std::vector<RedisReply> elements;
};

class RedisClient {
public:
    explicit RedisClient(RedisOptions opts);
    ~RedisClient();
    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    // One command, each argument sent as it is (binary-safe).
    Result<RedisReply> Command(const std::vector<std::string>& args);
    Result<RedisReply> Command(std::initializer_list<std::string_view> args);

    const RedisOptions& Options() const { return opts_; }

private:
    struct Conn;
    Result<RedisReply> command(const std::vector<std::string_view>& args);
    Result<std::unique_ptr<Conn>> dial() const;
    Result<std::unique_ptr<Conn>> acquire(bool& reused);
    void release(std::unique_ptr<Conn> c, bool healthy);

    RedisOptions opts_;
    std::mutex mu_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<Conn>> idle_;
    int open_ = 0;
    int maxOpen_;
};

}  // namespace wren::comm
