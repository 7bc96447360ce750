/*
 * Runs Redis commands over blocking hiredis connections drawn from a bounded pool. Both public
 * overloads turn their arguments into views and meet in command(), which takes a connection from
 * acquire(), runs Do() on it and hands it back through release(). A new connection is dialled only
 * when no idle one is left. The mutex covers just the idle list and the open count, so no network
 * call runs under it.
 */
#include "comm/redis_client.hpp"

#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "comm/redis_handles.hpp"

namespace wren::comm {
namespace {

// The client's defaults: 5 s to connect, 3 s per read or write, 10 connections per core,
// 4 s to wait for a free one.
constexpr timeval kDialTimeout{5, 0};
constexpr timeval kIoTimeout{3, 0};
constexpr auto kPoolWait = std::chrono::seconds(4);

}  // namespace

// Splits at the last colon, so the colons inside a bracketed IPv6 host stay with the host:
// "[::1]:6380" gives "::1" and 6380, and ":6380" gives localhost and 6380.
Result<HostPort> SplitRedisAddr(std::string_view addr) {
    if (addr.empty()) return HostPort{"localhost", 6379};
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos)
        return Fail("redis: address " + std::string(addr) + ": missing port in address");
    std::string_view host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string_view port = addr.substr(colon + 1);
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The end check rejects trailing characters, as in "6379x"; an empty port already fails in
    // from_chars, which does accept a minus sign, hence the lower bound.
    if (ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
        return Fail("redis: address " + std::string(addr) + ": invalid port");
    }
    return HostPort{host.empty() ? "localhost" : std::string(host), p};
}

namespace {

// Deep copy, nested arrays included, because the hiredis reply is freed when Do() returns. Types
// without a case here become Nil.
RedisReply copyReply(const redisReply& r) {
    RedisReply out;
    switch (r.type) {
        case REDIS_REPLY_STRING:
            out.type = RedisReply::Type::String;
            out.str.assign(r.str, r.len);
            break;
        case REDIS_REPLY_STATUS:
            out.type = RedisReply::Type::Status;
            out.str.assign(r.str, r.len);
            break;
        case REDIS_REPLY_INTEGER:
            out.type = RedisReply::Type::Integer;
            out.integer = r.integer;
            break;
        case REDIS_REPLY_ARRAY:
            out.type = RedisReply::Type::Array;
            out.elements.reserve(r.elements);
            for (size_t i = 0; i < r.elements; ++i) out.elements.push_back(copyReply(*r.element[i]));
            break;
        default: out.type = RedisReply::Type::Nil; break;
    }
    return out;
}

// A connection closed by the server while it sat idle; the command did not run.
bool staleConnection(int err, int sysErrno) {
    return err == REDIS_ERR_EOF || (err == REDIS_ERR_IO && (sysErrno == ECONNRESET || sysErrno == EPIPE));
}

}  // namespace

struct RedisClient::Conn {
    RedisContextPtr ctx;
    int lastErrno = 0;  // errno of the last failed command

    // Sends one command; a server error reply is a failure, the connection stays usable.
    Result<RedisReply> Do(const std::vector<std::string_view>& args) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        argv.reserve(args.size());
        lens.reserve(args.size());
        for (auto a : args) {
            // Views need not end in a null byte; the lengths passed beside the pointers mark where
            // each argument stops.
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        // Cleared first so that an errno left by some earlier call is not taken for this command's
        // when command() decides on a retry.
        errno = 0;
        RedisReplyPtr reply(static_cast<redisReply*>(
            redisCommandArgv(ctx.get(), static_cast<int>(args.size()), argv.data(), lens.data())));
        lastErrno = errno;
        if (!reply) return Fail(std::string("redis: ") + (ctx->errstr[0] ? ctx->errstr : "connection lost"));
        if (reply->type == REDIS_REPLY_ERROR) return Fail(std::string(reply->str, reply->len));
        return copyReply(*reply);
    }
    bool Broken() const { return ctx->err != 0; }
};

// hardware_concurrency() may return 0, so the limit is at least 10; 8 cores give 80.
RedisClient::RedisClient(RedisOptions opts)
    : opts_(std::move(opts)), maxOpen_(10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))) {
    // A peer that closes its socket must give us an error, not end the process.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

RedisClient::~RedisClient() = default;

Result<std::unique_ptr<RedisClient::Conn>> RedisClient::dial() const {
    auto hp = SplitRedisAddr(opts_.Addr);
    if (!hp) return Fail(hp.error());
    auto conn = std::make_unique<Conn>();
    conn->ctx.reset(redisConnectWithTimeout(hp->host.c_str(), hp->port, kDialTimeout));
    if (!conn->ctx) return Fail("redis: cannot allocate a connection");
    if (conn->ctx->err) return Fail("redis: dial " + opts_.Addr + ": " + conn->ctx->errstr);
    redisSetTimeout(conn->ctx.get(), kIoTimeout);
    if (!opts_.Password.empty() || !opts_.Username.empty()) {
        auto auth = opts_.Username.empty() ? conn->Do({"AUTH", opts_.Password})
                                           : conn->Do({"AUTH", opts_.Username, opts_.Password});
        if (!auth) return Fail(auth.error());
    }
    if (opts_.DB != 0) {
        // Named so that the text outlives the view of it that Do() reads.
        const std::string db = std::to_string(opts_.DB);
        if (auto sel = conn->Do({"SELECT", db}); !sel) return Fail(sel.error());
    }
    return conn;
}

// Hands out the most recently returned idle connection, or dials when there is none. open_ counts
// idle and borrowed connections together, and each success must be paired with one release().
Result<std::unique_ptr<RedisClient::Conn>> RedisClient::acquire(bool& reused) {
    {
        std::unique_lock lk(mu_);
        if (!freed_.wait_for(lk, kPoolWait, [&] { return !idle_.empty() || open_ < maxOpen_; })) {
            return Fail("redis: connection pool timeout");
        }
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            reused = true;
            return c;
        }
        // The slot is claimed before the lock is dropped, so concurrent dials cannot exceed
        // maxOpen_; a failed dial gives it back below.
        ++open_;
    }
    reused = false;
    auto c = dial();
    if (!c) {
        std::lock_guard lk(mu_);
        --open_;
        freed_.notify_one();
    }
    return c;
}

// A broken connection is destroyed and its slot freed; either way one waiter can go on.
void RedisClient::release(std::unique_ptr<Conn> c, bool healthy) {
    std::lock_guard lk(mu_);
    if (healthy) idle_.push_back(std::move(c));
    else --open_;
    freed_.notify_one();
}

Result<RedisReply> RedisClient::command(const std::vector<std::string_view>& args) {
    for (int attempt = 0;; ++attempt) {
        bool reused = false;
        auto conn = acquire(reused);
        if (!conn) return Fail(conn.error());
        auto reply = (*conn)->Do(args);
        const bool broken = (*conn)->Broken();
        // Worked out before release() takes the connection away. Only a reused connection earns a
        // retry, and only once; a server error reply leaves the connection unbroken, so it is
        // returned as it is.
        const bool retry = broken && reused && attempt == 0 && staleConnection((*conn)->ctx->err, (*conn)->lastErrno);
        release(std::move(*conn), !broken);
        if (!retry) return reply;
    }
}

Result<RedisReply> RedisClient::Command(const std::vector<std::string>& args) {
    return command(std::vector<std::string_view>(args.begin(), args.end()));
}

Result<RedisReply> RedisClient::Command(std::initializer_list<std::string_view> args) {
    return command(std::vector<std::string_view>(args));
}

}  // namespace wren::comm
