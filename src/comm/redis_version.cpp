#include "comm/redis_version.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "comm/redis_handles.hpp"
#include "fiber/fiber.hpp"
#include "util/crypto.hpp"

namespace wren::comm {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Failed calls in a row after which a read lane pauses.
constexpr int kFailuresBeforePause = 3;

// The first value of a missing key: random, so that a server that lost its data never
// gives back a value an old cache entry was made under.
std::string freshValue() {
    const std::string bytes = crypto::RandomBytes(8);
    uint64_t v = 0;
    std::memcpy(&v, bytes.data(), sizeof v);
    // Far below the top of the range, so INCR never overflows.
    return std::to_string((v >> 2) | (uint64_t(1) << 40));
}

// A name resolved to a numeric address, once; a numeric address as it is.
std::string numericHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return host;
    char text[NI_MAXHOST];
    std::string out = host;
    if (::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
        out = text;
    ::freeaddrinfo(found);
    return out;
}

// One connection. The hiredis context owns the descriptor; Asio only waits on it (and
// gives it back, unclosed, before the context closes it).
struct Link {
    explicit Link(net::io_context& io) : sock(io), timer(io) {}
    ~Link() { Stop(); }
    void Stop() {
        timer.cancel();
        if (sock.is_open()) sock.release();
    }
    net::posix::stream_descriptor sock;
    net::steady_timer timer;
    RedisContextPtr ctx;  // declared last: destroyed last
};

// Reads that share one command; the first waiter sends the next one.
struct Batch {
    bool advance = false;
    bool done = false;
    bool driverWanted = false;
    Result<std::string> result = Fail("redis: no answer");
    std::vector<fiber::Waker> waiters;
};

// Waits until the socket can be read (or written) before the deadline; false when it
// passes, the wait fails or the thread stops.
bool waitReady(fiber::Fiber& f, const std::shared_ptr<Link>& link, bool forRead, Clock::time_point deadline) {
    struct Pending {
        bool done = false;
        bool timedOut = false;
        error_code ec;
        fiber::Waker waker;
    };
    auto p = std::make_shared<Pending>();
    p->waker = f.Prepare();
    link->sock.async_wait(forRead ? net::posix::descriptor_base::wait_read : net::posix::descriptor_base::wait_write,
                          [p, link](const error_code& ec) {
                              p->done = true;
                              p->ec = ec;
                              p->waker.Wake();
                          });
    link->timer.expires_at(deadline);
    link->timer.async_wait([p, link](const error_code& ec) {
        if (ec || p->done) return;
        p->timedOut = true;
        error_code ignored;
        link->sock.cancel(ignored);
    });
    while (!p->done) {
        if (!f.Suspend()) {
            link->Stop();
            return false;
        }
        if (!p->done) p->waker = f.Prepare();
    }
    link->timer.cancel();
    if (p->timedOut) {
        // A thread that was not running when both came due sees the deadline first: the
        // answer may be there already.
        pollfd one{link->sock.native_handle(), static_cast<short>(forRead ? POLLIN : POLLOUT), 0};
        return ::poll(&one, 1, 0) == 1 && (one.revents & (forRead ? POLLIN : POLLOUT)) != 0;
    }
    return !p->ec;
}

// Sends the commands in one write and reads their replies, in order.
Result<std::vector<RedisReplyPtr>> exchange(fiber::Fiber& f, const std::shared_ptr<Link>& link,
                                            const std::vector<std::vector<std::string>>& commands,
                                            Clock::time_point deadline) {
    redisContext* c = link->ctx.get();
    for (const auto& cmd : commands) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& a : cmd) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        if (redisAppendCommandArgv(c, static_cast<int>(cmd.size()), argv.data(), lens.data()) != REDIS_OK)
            return Fail(std::string("redis: ") + c->errstr);
    }
    for (;;) {
        int done = 0;
        if (redisBufferWrite(c, &done) != REDIS_OK) return Fail(std::string("redis: ") + c->errstr);
        if (done) break;
        if (!waitReady(f, link, false, deadline)) return Fail("redis: no answer in time");
    }
    std::vector<RedisReplyPtr> replies;
    while (replies.size() < commands.size()) {
        void* r = nullptr;
        if (redisReaderGetReply(c->reader, &r) != REDIS_OK) return Fail("redis: protocol error");
        if (r) {
            replies.emplace_back(static_cast<redisReply*>(r));
            if (replies.back()->type == REDIS_REPLY_ERROR)
                return Fail(std::string(replies.back()->str, replies.back()->len));
            continue;
        }
        if (!waitReady(f, link, true, deadline)) return Fail("redis: no answer in time");
        if (redisBufferRead(c) != REDIS_OK) return Fail(std::string("redis: ") + c->errstr);
    }
    return replies;
}

std::string textOf(const redisReply& r) {
    if (r.type == REDIS_REPLY_INTEGER) return std::to_string(r.integer);
    return std::string(r.str ? r.str : "", r.len);
}

}  // namespace

// Commands of one kind on one connection: reads within the short bound and backing off after
// a failure; advances within the long bound, trying at once each time (a write waits for
// its advance rather than let another copy answer from before it).
struct RedisVersion::Lane {
    std::shared_ptr<Link> link;
    Clock::time_point retryAt{};
    std::shared_ptr<Batch> inFlight;  // its command is being sent or answered
    std::shared_ptr<Batch> next;      // waits for that one to end
    int failures = 0;                 // calls failed in a row
    void Drop(Clock::duration retryAfter) {
        if (link) link->Stop();
        link.reset();
        retryAt = Clock::now() + retryAfter;
    }
};

struct RedisVersion::Thread : fiber::Local {
    explicit Thread(net::io_context& io) : io(io) {}
    net::io_context& io;
    Lane reads;
    Lane advances;
};

RedisVersion::RedisVersion(std::shared_ptr<RedisClient> client, std::string key, Options opts)
    : client_(std::move(client)), key_(std::move(key)), opts_(opts) {
    auto hp = SplitRedisAddr(client_->Options().Addr);
    if (hp) {
        host_ = numericHost(hp->host);
        port_ = hp->port;
    }
}

RedisVersion::~RedisVersion() = default;

Result<std::string> RedisVersion::Read() { return ask(false); }

Result<std::string> RedisVersion::Advance() { return ask(true); }

Result<std::string> RedisVersion::advanceBlocking() {
    if (auto set = client_->Command({"SET", key_, freshValue(), "NX"}); !set) return Fail(set.error());
    auto r = client_->Command({"INCR", key_});
    if (!r) return Fail(r.error());
    return std::to_string(r->integer);
}

Result<std::string> RedisVersion::ask(bool advance) {
    fiber::Fiber* f = fiber::Fiber::Current();
    if (!f) {
        if (!advance) return Fail("redis: version read outside a fiber");
        auto r = advanceBlocking();
        pendingAdvance_.store(!r, std::memory_order_relaxed);
        if (!r) outages_.fetch_add(1, std::memory_order_relaxed);
        return r;
    }
    Thread& th = f->Home().Get<Thread>(this, [f] { return std::make_unique<Thread>(f->Home().Io()); });
    Lane& t = advance ? th.advances : th.reads;
    std::shared_ptr<Batch> b;
    if (!t.inFlight) {
        b = std::make_shared<Batch>();
        t.inFlight = b;
    } else {
        // The command on its way may have been sent before this call began: wait for the next.
        if (!t.next) t.next = std::make_shared<Batch>();
        b = t.next;
        b->advance = b->advance || advance;
        const size_t me = b->waiters.size();
        b->waiters.push_back(f->Prepare());
        for (;;) {
            if (!f->Suspend()) return Fail("redis: the thread is stopping");
            if (b->done) return b->result;
            if (b->driverWanted) {
                b->driverWanted = false;
                break;
            }
            b->waiters[me] = f->Prepare();
        }
    }
    // This fiber sends the batch's command.
    b->advance = b->advance || advance || pendingAdvance_.exchange(false, std::memory_order_relaxed);
    Result<std::string> r = roundTrip(th, t, *f, b->advance, advance);
    if (!r && b->advance) {
        pendingAdvance_.store(true, std::memory_order_relaxed);
        outages_.fetch_add(1, std::memory_order_relaxed);
    }
    b->result = r;
    b->done = true;
    t.inFlight = nullptr;
    for (const auto& w : b->waiters) w.Wake();
    if (t.next) {
        t.inFlight = std::move(t.next);
        t.next = nullptr;
        t.inFlight->driverWanted = true;
        t.inFlight->waiters.front().Wake();
    }
    return r;
}

Result<std::string> RedisVersion::roundTrip(Thread& th, Lane& t, fiber::Fiber& f, bool advance, bool forWrite) {
    const Clock::time_point deadline = Clock::now() + (forWrite ? opts_.advanceBound : opts_.bound);
    // A read lane whose server cannot be connected to, or fails several calls in a row,
    // leaves it alone for a while (its reads go to the database, and the copy's entries are
    // dropped); one slow answer costs only the connection.
    auto failed = [&](bool cannotConnect, std::string why) -> Result<std::string> {
        ++t.failures;
        const bool pause = !forWrite && (cannotConnect || t.failures >= kFailuresBeforePause);
        t.Drop(pause ? Clock::duration(opts_.retryAfter) : Clock::duration::zero());
        if (pause) outages_.fetch_add(1, std::memory_order_relaxed);
        return Fail(std::move(why));
    };
    if (!t.link) {
        if (Clock::now() < t.retryAt) return Fail("redis: waiting before connecting again");
        if (port_ == 0) return Fail("redis: no usable address");
        RedisContextPtr ctx(redisConnectNonBlock(host_.c_str(), port_));
        if (!ctx) return Fail("redis: cannot allocate a connection");
        if (ctx->err) return failed(true, std::string("redis: dial: ") + ctx->errstr);
        auto link = std::make_shared<Link>(th.io);
        error_code ec;
        link->sock.assign(ctx->fd, ec);
        link->ctx = std::move(ctx);
        t.link = link;
        if (ec || !waitReady(f, link, false, deadline)) return failed(true, "redis: connect did not finish in time");
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (::getsockopt(link->ctx->fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0)
            return failed(true, std::string("redis: connect: ") + std::strerror(soErr));
        const RedisOptions& o = client_->Options();
        std::vector<std::vector<std::string>> hello;
        if (!o.Password.empty() || !o.Username.empty()) {
            if (o.Username.empty()) hello.push_back({"AUTH", o.Password});
            else hello.push_back({"AUTH", o.Username, o.Password});
        }
        if (o.DB != 0) hello.push_back({"SELECT", std::to_string(o.DB)});
        if (!hello.empty()) {
            roundTrips_.fetch_add(1, std::memory_order_relaxed);
            if (auto r = exchange(f, link, hello, deadline); !r) return failed(true, r.error().Text());
        }
    }
    const std::shared_ptr<Link> link = t.link;
    roundTrips_.fetch_add(1, std::memory_order_relaxed);
    if (advance) {
        auto r = exchange(f, link, {{"SET", key_, freshValue(), "NX"}, {"INCR", key_}}, deadline);
        if (!r) return failed(false, r.error().Text());
        t.failures = 0;
        return textOf(*r->back());
    }
    auto r = exchange(f, link, {{"GET", key_}}, deadline);
    if (!r) return failed(false, r.error().Text());
    if (r->back()->type == REDIS_REPLY_NIL) {
        // No version yet (a new or emptied server): make one.
        roundTrips_.fetch_add(1, std::memory_order_relaxed);
        r = exchange(f, link, {{"SET", key_, freshValue(), "NX"}, {"GET", key_}}, deadline);
        if (!r) return failed(false, r.error().Text());
    }
    t.failures = 0;
    return textOf(*r->back());
}

}  // namespace wren::comm
