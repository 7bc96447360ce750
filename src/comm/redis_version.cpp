#include "comm/redis_version.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>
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
    Clock::time_point deadline;  // of the reads that share it
    Clock::time_point sentAt{};  // when its command went out: its value is current from there
    Clock::time_point repliedAt{};
    bool done = false;
    bool recorded = false;  // an advance that reached the server (moved or removed the version)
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

// Sends the commands in one write and reads their replies, in order (error replies
// included: the caller tells a refusal from a failure).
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
            continue;
        }
        if (!waitReady(f, link, true, deadline)) return Fail("redis: no answer in time");
        if (redisBufferRead(c) != REDIS_OK) return Fail(std::string("redis: ") + c->errstr);
    }
    return replies;
}

std::string errorText(const redisReply& r) { return std::string(r.str ? r.str : "", r.len); }

// Only the reply types the commands give count as a version: an integer from INCR, a bulk
// string of digits from GET. Anything else comes from something that is not the server we
// expect, and using it could make an old answer look current.
std::optional<std::string> advancedTo(const redisReply& r) {
    if (r.type != REDIS_REPLY_INTEGER) return std::nullopt;
    return std::to_string(r.integer);
}
std::optional<std::string> storedVersion(const redisReply& r) {
    if (r.type != REDIS_REPLY_STRING || r.len == 0 || r.len > 20) return std::nullopt;
    const std::string_view text(r.str, r.len);
    for (const char ch : text)
        if (ch < '0' || ch > '9') return std::nullopt;
    return std::string(text);
}
// SET NX answers OK, or nil when the key is there already.
bool madeOrThere(const redisReply& r) { return r.type == REDIS_REPLY_STATUS || r.type == REDIS_REPLY_NIL; }

}  // namespace

// The advances of one thread on their connection, one command at a time: within the long
// bound, trying at once each time (a write waits for its advance rather than let another
// copy answer from before it).
struct RedisVersion::Lane {
    std::shared_ptr<Link> link;
    std::shared_ptr<Batch> inFlight;  // its command is being sent or answered
    std::shared_ptr<Batch> next;      // waits for that one to end
    void Drop() {
        if (link) link->Stop();
        link.reset();
    }
};

// The version reads of one thread: one connection, driven from the thread's own stack. A read
// joins the open batch, which is sent at the end of the loop turn it was opened in, so it is
// always sent after every read it answers began; batches already sent wait for their replies
// pipelined on the connection, in order, each within the short bound.
struct RedisVersion::ReadPipe : std::enable_shared_from_this<ReadPipe> {
    ReadPipe(net::io_context& io, std::shared_ptr<Shared> shared) : io(io), shared(std::move(shared)) {}
    ~ReadPipe() { Stop(); }

    // Joins the open batch (opening one, whose sending is posted) and waits for its answer.
    Result<std::string> Read(fiber::Fiber& f);
    std::optional<Taken> Last() const {
        if (!taken) return std::nullopt;
        return Taken{leaseValue, Current()};
    }
    // A failed write's advance waiting to be sent goes with the next command: send one.
    bool Current() const {
        return shared->opts.now() < leaseUntil && !shared->pendingAdvance.load(std::memory_order_relaxed);
    }
    void Stop();

private:
    // What a reply on the connection answers, in the order the commands were sent.
    enum class Asks {
        Hello,    // AUTH or SELECT
        Make,     // SET NX of a missing version
        Get,      // a GET: a nil reply means there is no version yet
        GetMade,  // the GET after a Make: nil means the version could not be made
        Advance,  // an INCR that carried a failed write's advance
        Forget,   // the DEL after a refused advance
    };
    struct Expect {
        std::shared_ptr<Batch> batch;  // null: a reply only checked (Hello, Make)
        Clock::time_point deadline;
        Asks asks = Asks::Hello;
    };
    void answer(Expect e, const redisReply& r);
    void send(std::shared_ptr<Batch> b);
    bool connect(Clock::time_point deadline);
    void connected(const std::shared_ptr<Link>& l);
    void append(std::vector<std::string> cmd, Expect e);
    void write();
    void armRead();
    void armTimer();
    void drain();
    void onTimer();
    void fail(bool cannotConnect, const std::string& why);

    net::io_context& io;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<Link> link;
    bool connecting = false;
    bool readArmed = false;
    bool writeArmed = false;
    bool timerArmed = false;
    Clock::time_point retryAt{};
    int failures = 0;  // calls failed in a row
    std::shared_ptr<Batch> open;
    std::deque<Expect> expected;
    // The value of the newest command sent, current until `leaseUntil` (see the header).
    std::string leaseValue;
    Clock::time_point leaseUntil{};
    bool taken = false;  // leaseValue holds a value
};

struct RedisVersion::Thread : fiber::Local {
    Thread(net::io_context& io, std::shared_ptr<Shared> shared)
        : io(io), reads(std::make_shared<ReadPipe>(io, std::move(shared))) {}
    ~Thread() override { reads->Stop(); }
    net::io_context& io;
    Lane advances;
    std::shared_ptr<ReadPipe> reads;
};

Result<std::string> RedisVersion::ReadPipe::Read(fiber::Fiber& f) {
    if (Current()) return leaseValue;
    if (!open) {
        open = std::make_shared<Batch>();
        open->deadline = Clock::now() + shared->opts.bound;
        net::post(io, [self = shared_from_this(), b = open] {
            if (self->open != b) return;  // stopped meanwhile
            self->open = nullptr;
            self->send(b);
        });
    }
    const std::shared_ptr<Batch> b = open;
    const size_t me = b->waiters.size();
    b->waiters.push_back(f.Prepare());
    while (!b->done) {
        if (!f.Suspend()) return Fail("redis: the thread is stopping");
        if (!b->done) b->waiters[me] = f.Prepare();
    }
    return b->result;
}

namespace {
void finish(const std::shared_ptr<Batch>& b, Result<std::string> r) {
    if (!b || b->done) return;
    b->result = std::move(r);
    b->done = true;
    // A woken fiber runs at once and may open the next batch; this one is no longer shared.
    const std::vector<fiber::Waker> waiters = std::move(b->waiters);
    for (const auto& w : waiters) w.Wake();
}
}  // namespace

// With its thread's scheduler: the waiting fibers have had their waits refused already.
void RedisVersion::ReadPipe::Stop() {
    open = nullptr;
    if (link) link->Stop();
    link.reset();
    expected.clear();
}

void RedisVersion::ReadPipe::send(std::shared_ptr<Batch> b) {
    if (Clock::now() < retryAt) return finish(b, Fail("redis: waiting before asking again"));
    if (!link) {
        if (!connect(b->deadline)) return finish(b, Fail("redis: cannot connect"));
    }
    shared->roundTrips.fetch_add(1, std::memory_order_relaxed);
    b->sentAt = shared->opts.now();
    if (shared->pendingAdvance.exchange(false, std::memory_order_relaxed)) {
        // A failed write's advance goes with this read: the new value answers it.
        const Clock::time_point d = b->deadline;
        append({"SET", shared->key, freshValue(), "NX"}, Expect{.deadline = d, .asks = Asks::Make});
        append({"INCR", shared->key}, Expect{.batch = std::move(b), .deadline = d, .asks = Asks::Advance});
    } else {
        const Clock::time_point d = b->deadline;
        append({"GET", shared->key}, Expect{.batch = std::move(b), .deadline = d, .asks = Asks::Get});
    }
    if (!link) return;  // the append failed
    write();
    armRead();
    armTimer();
}

bool RedisVersion::ReadPipe::connect(Clock::time_point deadline) {
    if (shared->port == 0) return false;
    RedisContextPtr ctx(redisConnectNonBlock(shared->host.c_str(), shared->port));
    if (!ctx) return false;
    if (ctx->err) {
        fail(true, std::string("redis: dial: ") + ctx->errstr);
        return false;
    }
    auto l = std::make_shared<Link>(io);
    error_code ec;
    l->sock.assign(ctx->fd, ec);
    l->ctx = std::move(ctx);
    link = l;
    if (ec) {
        fail(true, "redis: cannot wait on the connection");
        return false;
    }
    connecting = true;
    const RedisOptions& o = shared->client;
    if (!o.Password.empty() || !o.Username.empty()) {
        if (o.Username.empty()) append({"AUTH", o.Password}, Expect{.deadline = deadline});
        else append({"AUTH", o.Username, o.Password}, Expect{.deadline = deadline});
    }
    if (o.DB != 0) append({"SELECT", std::to_string(o.DB)}, Expect{.deadline = deadline});
    if (!link) return false;
    writeArmed = true;
    link->sock.async_wait(net::posix::descriptor_base::wait_write,
                          [self = shared_from_this(), l](const error_code& ec) {
                              if (self->link != l) return;
                              self->writeArmed = false;
                              if (ec) return self->fail(true, "redis: connect failed");
                              self->connected(l);
                          });
    return true;
}

void RedisVersion::ReadPipe::connected(const std::shared_ptr<Link>& l) {
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(l->ctx->fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0)
        return fail(true, std::string("redis: connect: ") + std::strerror(soErr));
    connecting = false;
    write();
}

void RedisVersion::ReadPipe::append(std::vector<std::string> cmd, Expect e) {
    if (!link) return finish(e.batch, Fail("redis: no connection"));
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(cmd.size());
    lens.reserve(cmd.size());
    for (const auto& a : cmd) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    redisContext* c = link->ctx.get();
    expected.push_back(std::move(e));
    if (redisAppendCommandArgv(c, static_cast<int>(cmd.size()), argv.data(), lens.data()) != REDIS_OK)
        fail(false, std::string("redis: ") + c->errstr);
}

void RedisVersion::ReadPipe::write() {
    if (!link || connecting || writeArmed) return;
    redisContext* c = link->ctx.get();
    int done = 0;
    if (redisBufferWrite(c, &done) != REDIS_OK) return fail(false, std::string("redis: ") + c->errstr);
    if (done) return;
    writeArmed = true;
    link->sock.async_wait(net::posix::descriptor_base::wait_write,
                          [self = shared_from_this(), l = link](const error_code& ec) {
                              if (self->link != l) return;
                              self->writeArmed = false;
                              if (ec) return self->fail(false, "redis: write failed");
                              self->write();
                          });
}

void RedisVersion::ReadPipe::armRead() {
    if (!link || readArmed || expected.empty()) return;
    readArmed = true;
    link->sock.async_wait(net::posix::descriptor_base::wait_read,
                          [self = shared_from_this(), l = link](const error_code& ec) {
                              if (self->link != l) return;
                              self->readArmed = false;
                              if (ec) return self->fail(false, "redis: read failed");
                              if (redisBufferRead(l->ctx.get()) != REDIS_OK)
                                  return self->fail(false, std::string("redis: ") + l->ctx->errstr);
                              self->drain();
                          });
}

// One timer per connection, set for the oldest command's deadline; it is moved on only
// when it fires (or cancelled once no command is left), so a reply costs no timer change
// while others follow it.
void RedisVersion::ReadPipe::armTimer() {
    if (!link || timerArmed || expected.empty()) return;
    timerArmed = true;
    link->timer.expires_at(expected.front().deadline);
    link->timer.async_wait([self = shared_from_this(), l = link](const error_code& ec) {
        if (self->link != l) return;
        self->timerArmed = false;
        if (!ec) self->onTimer();
        else self->armTimer();  // cancelled when idle: a command sent since needs its deadline
    });
}

void RedisVersion::ReadPipe::onTimer() {
    if (connecting) return fail(true, "redis: connect did not finish in time");
    // A thread that was not running when both came due sees the deadline first: the
    // replies may be there already.
    if (redisBufferRead(link->ctx.get()) != REDIS_OK) return fail(false, std::string("redis: ") + link->ctx->errstr);
    drain();
    if (link && !expected.empty() && Clock::now() >= expected.front().deadline)
        return fail(false, "redis: no answer in time");
    armTimer();
}

// Hands out the replies that have come, in order.
void RedisVersion::ReadPipe::drain() {
    const std::shared_ptr<Link> l = link;
    while (link == l && !expected.empty()) {
        void* raw = nullptr;
        if (redisReaderGetReply(l->ctx->reader, &raw) != REDIS_OK) return fail(false, "redis: protocol error");
        if (!raw) break;
        RedisReplyPtr r(static_cast<redisReply*>(raw));
        Expect e = std::move(expected.front());
        expected.pop_front();
        answer(std::move(e), *r);
    }
    if (link == l) {
        armRead();
        armTimer();
        // Nothing left on its way: a timer left to fire would wake an idle thread for nothing.
        if (expected.empty() && timerArmed) link->timer.cancel();
    }
}

void RedisVersion::ReadPipe::answer(Expect e, const redisReply& r) {
    const bool isError = r.type == REDIS_REPLY_ERROR;
    auto failed = [&](const std::string& why) {
        finish(e.batch, Fail(why));
        fail(false, why);
    };
    switch (e.asks) {
        case Asks::Hello:
            if (isError) return failed(errorText(r));
            return;
        case Asks::Make:
            // A server out of memory refuses it; the GET that follows finds no version then.
            if (isError) shared->Refused();
            else if (!madeOrThere(r)) return failed("redis: unexpected reply to SET");
            return;
        case Asks::Advance:
            if (isError) {
                // Refused (a full server): the version goes instead, so that no copy takes the
                // one from before the write as current; these reads go to the database.
                shared->Refused();
                shared->roundTrips.fetch_add(1, std::memory_order_relaxed);
                append({"DEL", shared->key},
                       Expect{.batch = std::move(e.batch), .deadline = e.deadline, .asks = Asks::Forget});
                return write();
            }
            break;
        case Asks::Forget:
            if (isError || r.type != REDIS_REPLY_INTEGER) {
                shared->pendingAdvance.store(true, std::memory_order_relaxed);
                shared->outages.fetch_add(1, std::memory_order_relaxed);
                return failed(isError ? errorText(r) : "redis: unexpected reply to DEL");
            }
            failures = 0;
            return finish(e.batch, Fail("redis: the content version was refused"));
        case Asks::Get:
        case Asks::GetMade:
            if (isError) return failed(errorText(r));
            break;
    }
    failures = 0;
    if (e.asks == Asks::Get && r.type == REDIS_REPLY_NIL) {
        // No version yet (a new or emptied server): make one, and answer these reads with it
        // (their command is still sent after they began).
        shared->roundTrips.fetch_add(1, std::memory_order_relaxed);
        append({"SET", shared->key, freshValue(), "NX"}, Expect{.deadline = e.deadline, .asks = Asks::Make});
        append({"GET", shared->key},
               Expect{.batch = std::move(e.batch), .deadline = e.deadline, .asks = Asks::GetMade});
        return write();
    }
    if (e.asks == Asks::GetMade && r.type == REDIS_REPLY_NIL) {
        // The server keeps no version (it refuses to store one): this thread's reads go to
        // the database for a while, without asking at each.
        retryAt = Clock::now() + shared->opts.retryAfter;
        return finish(e.batch, Fail("redis: no content version"));
    }
    std::optional<std::string> value = e.asks == Asks::Advance ? advancedTo(r) : storedVersion(r);
    if (!value) {
        if (e.asks == Asks::Advance) {
            shared->pendingAdvance.store(true, std::memory_order_relaxed);
            shared->outages.fetch_add(1, std::memory_order_relaxed);
        }
        return failed("redis: a version reply of the wrong type");
    }
    shared->Stored();
    if (e.batch && e.batch->sentAt + shared->opts.lease > leaseUntil) {
        leaseValue = *value;
        leaseUntil = e.batch->sentAt + shared->opts.lease;
        taken = true;
    }
    finish(e.batch, std::move(*value));
}

// The connection is given up with every command on it; a server that cannot be reached, or
// fails several calls in a row, is left alone for a while (its reads go to the database,
// and the copy's entries are dropped); one slow answer costs only the connection.
void RedisVersion::ReadPipe::fail(bool cannotConnect, const std::string& why) {
    ++failures;
    const bool pause = cannotConnect || failures >= kFailuresBeforePause;
    if (link) link->Stop();
    link.reset();
    connecting = readArmed = writeArmed = timerArmed = false;
    retryAt = pause ? Clock::now() + shared->opts.retryAfter : Clock::time_point{};
    if (pause) shared->outages.fetch_add(1, std::memory_order_relaxed);
    std::deque<Expect> left = std::move(expected);
    expected.clear();
    for (auto& e : left) {
        if (e.asks == Asks::Advance || e.asks == Asks::Forget) {
            shared->pendingAdvance.store(true, std::memory_order_relaxed);
            shared->outages.fetch_add(1, std::memory_order_relaxed);
        }
        finish(e.batch, Fail(why));
    }
}

RedisVersion::RedisVersion(std::shared_ptr<RedisClient> client, std::string key, Options opts)
    : client_(std::move(client)), shared_(std::make_shared<Shared>()) {
    shared_->key = std::move(key);
    shared_->opts = std::move(opts);
    if (!shared_->opts.now) shared_->opts.now = Clock::now;
    if (!shared_->opts.waitUntil)
        shared_->opts.waitUntil = [](Clock::time_point until) {
            const auto left = until - Clock::now();
            fiber::SleepFor(std::chrono::ceil<std::chrono::microseconds>(left).count());
        };
    shared_->client = client_->Options();
    if (auto hp = SplitRedisAddr(shared_->client.Addr)) {
        shared_->host = numericHost(hp->host);
        shared_->port = hp->port;
    }
}

RedisVersion::~RedisVersion() = default;

RedisVersion::Thread& RedisVersion::thread(fiber::Fiber& f) {
    return f.Home().Get<Thread>(this, [&f, this] { return std::make_unique<Thread>(f.Home().Io(), shared_); });
}

Result<std::string> RedisVersion::Read() {
    fiber::Fiber* f = fiber::Fiber::Current();
    if (!f) return Fail("redis: version read outside a fiber");
    return thread(*f).reads->Read(*f);
}

std::optional<RedisVersion::Taken> RedisVersion::Last() {
    fiber::Fiber* f = fiber::Fiber::Current();
    if (!f) return std::nullopt;
    return thread(*f).reads->Last();
}

RedisVersion::Trip RedisVersion::advanceBlocking() {
    auto forget = [this](std::string why) -> Trip {
        // Refused (a full server still takes DEL): the version goes instead of moving on.
        auto del = client_->Command({"DEL", shared_->key});
        if (!del || del->type != RedisReply::Type::Integer) return {Fail(std::move(why)), false};
        shared_->Refused();
        return {Fail(std::move(why)), true};
    };
    if (auto set = client_->Command({"SET", shared_->key, freshValue(), "NX"}); !set) return forget(set.error().Text());
    auto r = client_->Command({"INCR", shared_->key});
    if (!r) return forget(r.error().Text());
    if (r->type != RedisReply::Type::Integer) return {Fail("redis: a version reply of the wrong type"), false};
    shared_->Stored();
    return {std::to_string(r->integer), true};
}

// Until a value read before the advance is no longer current anywhere (see the header).
void RedisVersion::waitOutLease(std::chrono::steady_clock::time_point repliedAt) const {
    shared_->opts.waitUntil(repliedAt + shared_->opts.lease);
}

void RedisVersion::Shared::Refused() { refused.store(true, std::memory_order_relaxed); }

void RedisVersion::Shared::Stored() {
    if (refused.load(std::memory_order_relaxed)) refused.store(false, std::memory_order_relaxed);
}

Result<std::string> RedisVersion::Advance() {
    fiber::Fiber* f = fiber::Fiber::Current();
    if (!f) {
        Trip r = advanceBlocking();
        if (r.recorded) waitOutLease(shared_->opts.now());
        shared_->pendingAdvance.store(!r.recorded, std::memory_order_relaxed);
        if (!r.recorded) shared_->outages.fetch_add(1, std::memory_order_relaxed);
        return r.value;
    }
    Thread& th = thread(*f);
    Lane& t = th.advances;
    std::shared_ptr<Batch> b;
    if (!t.inFlight) {
        b = std::make_shared<Batch>();
        t.inFlight = b;
    } else {
        // The command on its way may have been sent before this call began: wait for the next.
        if (!t.next) t.next = std::make_shared<Batch>();
        b = t.next;
        const size_t me = b->waiters.size();
        b->waiters.push_back(f->Prepare());
        for (;;) {
            if (!f->Suspend()) return Fail("redis: the thread is stopping");
            if (b->done) {
                if (b->recorded) waitOutLease(b->repliedAt);
                return b->result;
            }
            if (b->driverWanted) {
                b->driverWanted = false;
                break;
            }
            b->waiters[me] = f->Prepare();
        }
    }
    // This fiber sends the batch's command.
    shared_->pendingAdvance.store(false, std::memory_order_relaxed);
    Trip r = advanceTrip(th, t, *f);
    b->repliedAt = shared_->opts.now();
    if (!r.recorded) {
        // Not in Redis at all: sent again with this copy's next command.
        shared_->pendingAdvance.store(true, std::memory_order_relaxed);
        shared_->outages.fetch_add(1, std::memory_order_relaxed);
    }
    b->result = r.value;
    b->recorded = r.recorded;
    b->done = true;
    t.inFlight = nullptr;
    for (const auto& w : b->waiters) w.Wake();
    if (t.next) {
        t.inFlight = std::move(t.next);
        t.next = nullptr;
        t.inFlight->driverWanted = true;
        t.inFlight->waiters.front().Wake();
    }
    if (r.recorded) waitOutLease(b->repliedAt);
    return std::move(r.value);
}

RedisVersion::Trip RedisVersion::advanceTrip(Thread& th, Lane& t, fiber::Fiber& f) {
    const Clock::time_point deadline = Clock::now() + shared_->opts.advanceBound;
    auto failed = [&](std::string why) -> Trip {
        t.Drop();
        return {Fail(std::move(why)), false};
    };
    if (!t.link) {
        if (shared_->port == 0) return {Fail("redis: no usable address"), false};
        RedisContextPtr ctx(redisConnectNonBlock(shared_->host.c_str(), shared_->port));
        if (!ctx) return {Fail("redis: cannot allocate a connection"), false};
        if (ctx->err) return failed(std::string("redis: dial: ") + ctx->errstr);
        auto link = std::make_shared<Link>(th.io);
        error_code ec;
        link->sock.assign(ctx->fd, ec);
        link->ctx = std::move(ctx);
        t.link = link;
        if (ec || !waitReady(f, link, false, deadline)) return failed("redis: connect did not finish in time");
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (::getsockopt(link->ctx->fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0)
            return failed(std::string("redis: connect: ") + std::strerror(soErr));
        const RedisOptions& o = shared_->client;
        std::vector<std::vector<std::string>> hello;
        if (!o.Password.empty() || !o.Username.empty()) {
            if (o.Username.empty()) hello.push_back({"AUTH", o.Password});
            else hello.push_back({"AUTH", o.Username, o.Password});
        }
        if (o.DB != 0) hello.push_back({"SELECT", std::to_string(o.DB)});
        if (!hello.empty()) {
            shared_->roundTrips.fetch_add(1, std::memory_order_relaxed);
            auto r = exchange(f, link, hello, deadline);
            if (!r) return failed(r.error().Text());
            for (const auto& reply : *r)
                if (reply->type == REDIS_REPLY_ERROR) return failed(errorText(*reply));
        }
    }
    const std::shared_ptr<Link> link = t.link;
    shared_->roundTrips.fetch_add(1, std::memory_order_relaxed);
    auto r = exchange(f, link, {{"SET", shared_->key, freshValue(), "NX"}, {"INCR", shared_->key}}, deadline);
    if (!r) return failed(r.error().Text());
    const redisReply& made = *r->front();
    const redisReply& incr = *r->back();
    if (made.type == REDIS_REPLY_ERROR || incr.type == REDIS_REPLY_ERROR) {
        // Refused, most often by a full server, which still takes DEL: the version goes, so
        // that no copy keeps taking the one from before this write as current, and every
        // read goes to the database until a version can be stored again.
        const std::string why = errorText(incr.type == REDIS_REPLY_ERROR ? incr : made);
        shared_->roundTrips.fetch_add(1, std::memory_order_relaxed);
        auto del = exchange(f, link, {{"DEL", shared_->key}}, deadline);
        if (!del) return failed(del.error().Text());
        if (del->front()->type != REDIS_REPLY_INTEGER) return failed("redis: unexpected reply to DEL");
        shared_->Refused();
        return {Fail(why), true};
    }
    if (!madeOrThere(made)) return failed("redis: unexpected reply to SET");
    std::optional<std::string> value = advancedTo(incr);
    if (!value) return failed("redis: a version reply of the wrong type");
    shared_->Stored();
    return {std::move(*value), true};
}

}  // namespace wren::comm
