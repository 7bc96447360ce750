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
#include "fiber/wait.hpp"
#include "util/crypto.hpp"

namespace wren::comm {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Failed calls in a row after which a thread's reads pause.
constexpr int kFailuresBeforePause = 3;

// The first value of a missing key: random, so that a server that lost its data never
// gives back a value an old cache entry was made under.
std::string freshValue() {
    const std::string bytes = crypto::RandomBytes(8);
    uint64_t bits = 0;
    std::memcpy(&bits, bytes.data(), sizeof bits);
    // Far below the top of the range, so INCR never overflows.
    return std::to_string((bits >> 2) | (uint64_t(1) << 40));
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

// A connection being made, the one way both connections of a thread start: its connect is
// under way, and `hello` holds the commands it sends first (AUTH, SELECT).
struct Dialed {
    std::shared_ptr<Link> link;
    std::vector<std::vector<std::string>> hello;
};

Result<Dialed> dial(net::io_context& io, const RedisVersion::Shared& shared) {
    if (shared.port == 0) return Fail("redis: no usable address");
    RedisContextPtr ctx(redisConnectNonBlock(shared.host.c_str(), shared.port));
    if (!ctx) return Fail("redis: cannot allocate a connection");
    if (ctx->err) return Fail(std::string("redis: dial: ") + ctx->errstr);
    Dialed out{std::make_shared<Link>(io), {}};
    error_code ec;
    out.link->sock.assign(ctx->fd, ec);
    out.link->ctx = std::move(ctx);
    if (ec) return Fail("redis: cannot wait on the connection");
    const RedisOptions& creds = shared.client;
    if (!creds.Password.empty() || !creds.Username.empty()) {
        if (creds.Username.empty()) out.hello.push_back({"AUTH", creds.Password});
        else out.hello.push_back({"AUTH", creds.Username, creds.Password});
    }
    if (creds.DB != 0) out.hello.push_back({"SELECT", std::to_string(creds.DB)});
    return out;
}

// How the connect ended, once its socket is writable.
Status connectOutcome(const Link& link) {
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(link.ctx->fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0)
        return Fail(std::string("redis: connect: ") + std::strerror(soErr));
    return {};
}

// Reads that share one command; the first waiter sends the next one.
struct Batch {
    Clock::time_point deadline;  // of the reads that share it
    Clock::time_point sentAt{};  // when its command went out: its value is current from there
    Clock::time_point repliedAt{};
    bool done = false;
    bool recorded = false;      // an advance that reached the server (moved or removed the version)
    bool driverWanted = false;  // an advance: its first waiter is to send it
    Result<std::string> result = Fail("redis: no answer");
    // The fibers waiting for it; each leaves before its frame does (woken, or on giving up).
    std::vector<fiber::Wait*> waiters;
};

// Wakes every fiber waiting for the batch. A woken fiber may run at once and open the next
// batch: the list is taken out first.
void wakeAll(Batch& batch) {
    const std::vector<fiber::Wait*> waiters = std::move(batch.waiters);
    batch.waiters.clear();
    for (fiber::Wait* w : waiters) w->Wake();
}

// Waits in `caller` until the batch is done (or, with `orDriver`, is to be sent by this
// fiber); false when the thread stops first.
bool waitForBatch(fiber::Fiber& caller, Batch& batch, bool orDriver = false) {
    fiber::Wait wait(caller);
    batch.waiters.push_back(&wait);
    const fiber::Wait::End end = wait.Until([&] { return batch.done || (orDriver && batch.driverWanted); });
    std::erase(batch.waiters, &wait);
    return end == fiber::Wait::End::Woken;
}

// Waits until the socket can be read (or written) before the deadline; false when it
// passes, the wait fails or the thread stops.
bool waitReady(fiber::Fiber& caller, const std::shared_ptr<Link>& link, bool forRead, Clock::time_point deadline) {
    // Shared with the socket's handler, which may run after this frame is left.
    struct Pending {
        bool done = false;
        error_code ec;
        fiber::Wait* wait = nullptr;  // while the frame waits
    };
    auto pending = std::make_shared<Pending>();
    fiber::Wait wait(caller);
    pending->wait = &wait;
    link->sock.async_wait(forRead ? net::posix::descriptor_base::wait_read : net::posix::descriptor_base::wait_write,
                          [pending, link](const error_code& ec) {
                              pending->done = true;
                              pending->ec = ec;
                              if (pending->wait) pending->wait->Wake();
                          });
    const fiber::Wait::End end = wait.Until([&] { return pending->done; }, deadline);
    pending->wait = nullptr;
    switch (end) {
        case fiber::Wait::End::Woken: return !pending->ec;
        case fiber::Wait::End::Stopped: link->Stop(); return false;
        case fiber::Wait::End::TimedOut: break;
    }
    error_code ignored;
    link->sock.cancel(ignored);
    // A thread that was not running when both came due sees the deadline first: the answer
    // may be there already.
    pollfd one{link->sock.native_handle(), static_cast<short>(forRead ? POLLIN : POLLOUT), 0};
    return ::poll(&one, 1, 0) == 1 && (one.revents & (forRead ? POLLIN : POLLOUT)) != 0;
}

// Sends the commands in one write and reads their replies, in order (error replies
// included: the caller tells a refusal from a failure).
Result<std::vector<RedisReplyPtr>> exchange(fiber::Fiber& caller, const std::shared_ptr<Link>& link,
                                            const std::vector<std::vector<std::string>>& commands,
                                            Clock::time_point deadline) {
    redisContext* ctx = link->ctx.get();
    for (const auto& cmd : commands) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& arg : cmd) {
            argv.push_back(arg.data());
            lens.push_back(arg.size());
        }
        if (redisAppendCommandArgv(ctx, static_cast<int>(cmd.size()), argv.data(), lens.data()) != REDIS_OK)
            return Fail(std::string("redis: ") + ctx->errstr);
    }
    for (;;) {
        int done = 0;
        if (redisBufferWrite(ctx, &done) != REDIS_OK) return Fail(std::string("redis: ") + ctx->errstr);
        if (done) break;
        if (!waitReady(caller, link, false, deadline)) return Fail("redis: no answer in time");
    }
    std::vector<RedisReplyPtr> replies;
    while (replies.size() < commands.size()) {
        void* reply = nullptr;
        if (redisReaderGetReply(ctx->reader, &reply) != REDIS_OK) return Fail("redis: protocol error");
        if (reply) {
            replies.emplace_back(static_cast<redisReply*>(reply));
            continue;
        }
        if (!waitReady(caller, link, true, deadline)) return Fail("redis: no answer in time");
        if (redisBufferRead(ctx) != REDIS_OK) return Fail(std::string("redis: ") + ctx->errstr);
    }
    return replies;
}

std::string errorText(const redisReply& reply) { return std::string(reply.str ? reply.str : "", reply.len); }

// Only the reply types the commands give count as a version: an integer from INCR, a bulk
// string of digits from GET. Anything else comes from something that is not the server we
// expect, and using it could make an old answer look current.
std::optional<std::string> advancedTo(const redisReply& reply) {
    if (reply.type != REDIS_REPLY_INTEGER) return std::nullopt;
    return std::to_string(reply.integer);
}
std::optional<std::string> storedVersion(const redisReply& reply) {
    if (reply.type != REDIS_REPLY_STRING || reply.len == 0 || reply.len > 20) return std::nullopt;
    const std::string_view text(reply.str, reply.len);
    for (const char ch : text)
        if (ch < '0' || ch > '9') return std::nullopt;
    return std::string(text);
}
// SET NX answers OK, or nil when the key is there already.
bool madeOrThere(const redisReply& reply) { return reply.type == REDIS_REPLY_STATUS || reply.type == REDIS_REPLY_NIL; }

}  // namespace

// The advances of one thread on their connection, one command at a time: within the long
// bound, trying at once each time (a write waits for its advance rather than let another
// copy answer from before it).
struct RedisVersion::AdvanceQueue {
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
    Result<std::string> Read(fiber::Fiber& caller);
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
    void answer(Expect expect, const redisReply& reply);
    void send(std::shared_ptr<Batch> batch);
    bool connect(Clock::time_point deadline);
    void connected(const std::shared_ptr<Link>& conn);
    void append(std::vector<std::string> cmd, Expect expect);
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

struct RedisVersion::ThreadConnections : fiber::Local {
    ThreadConnections(net::io_context& io, std::shared_ptr<Shared> shared)
        : io(io), reads(std::make_shared<ReadPipe>(io, std::move(shared))) {}
    ~ThreadConnections() override { reads->Stop(); }
    net::io_context& io;
    AdvanceQueue advances;
    std::shared_ptr<ReadPipe> reads;
};

Result<std::string> RedisVersion::ReadPipe::Read(fiber::Fiber& caller) {
    if (Current()) return leaseValue;
    if (!open) {
        open = std::make_shared<Batch>();
        open->deadline = Clock::now() + shared->opts.bound;
        net::post(io, [self = shared_from_this(), batch = open] {
            if (self->open != batch) return;  // stopped meanwhile
            self->open = nullptr;
            self->send(batch);
        });
    }
    const std::shared_ptr<Batch> batch = open;
    if (!waitForBatch(caller, *batch)) return Fail("redis: the thread is stopping");
    return batch->result;
}

namespace {
void finish(const std::shared_ptr<Batch>& batch, Result<std::string> outcome) {
    if (!batch || batch->done) return;
    batch->result = std::move(outcome);
    batch->done = true;
    wakeAll(*batch);
}
}  // namespace

// With its thread's scheduler: the waiting fibers have had their waits refused already.
void RedisVersion::ReadPipe::Stop() {
    open = nullptr;
    if (link) link->Stop();
    link.reset();
    expected.clear();
}

void RedisVersion::ReadPipe::send(std::shared_ptr<Batch> batch) {
    if (Clock::now() < retryAt) return finish(batch, Fail("redis: waiting before asking again"));
    if (!link) {
        if (!connect(batch->deadline)) return finish(batch, Fail("redis: cannot connect"));
    }
    shared->roundTrips.fetch_add(1, std::memory_order_relaxed);
    batch->sentAt = shared->opts.now();
    if (shared->pendingAdvance.exchange(false, std::memory_order_relaxed)) {
        // A failed write's advance goes with this read: the new value answers it.
        const Clock::time_point deadline = batch->deadline;
        append({"SET", shared->key, freshValue(), "NX"}, Expect{.deadline = deadline, .asks = Asks::Make});
        append({"INCR", shared->key}, Expect{.batch = std::move(batch), .deadline = deadline, .asks = Asks::Advance});
    } else {
        const Clock::time_point deadline = batch->deadline;
        append({"GET", shared->key}, Expect{.batch = std::move(batch), .deadline = deadline, .asks = Asks::Get});
    }
    if (!link) return;  // the append failed
    write();
    armRead();
    armTimer();
}

bool RedisVersion::ReadPipe::connect(Clock::time_point deadline) {
    if (shared->port == 0) return false;
    auto dialed = dial(io, *shared);
    if (!dialed) {
        fail(true, dialed.error().Text());
        return false;
    }
    const std::shared_ptr<Link> conn = dialed->link;
    link = conn;
    connecting = true;
    for (auto& cmd : dialed->hello) append(std::move(cmd), Expect{.deadline = deadline});
    if (!link) return false;
    writeArmed = true;
    link->sock.async_wait(net::posix::descriptor_base::wait_write,
                          [self = shared_from_this(), conn](const error_code& ec) {
                              if (self->link != conn) return;
                              self->writeArmed = false;
                              if (ec) return self->fail(true, "redis: connect failed");
                              self->connected(conn);
                          });
    return true;
}

void RedisVersion::ReadPipe::connected(const std::shared_ptr<Link>& conn) {
    if (auto made = connectOutcome(*conn); !made) return fail(true, made.error().Text());
    connecting = false;
    write();
}

void RedisVersion::ReadPipe::append(std::vector<std::string> cmd, Expect expect) {
    if (!link) return finish(expect.batch, Fail("redis: no connection"));
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(cmd.size());
    lens.reserve(cmd.size());
    for (const auto& arg : cmd) {
        argv.push_back(arg.data());
        lens.push_back(arg.size());
    }
    redisContext* ctx = link->ctx.get();
    expected.push_back(std::move(expect));
    if (redisAppendCommandArgv(ctx, static_cast<int>(cmd.size()), argv.data(), lens.data()) != REDIS_OK)
        fail(false, std::string("redis: ") + ctx->errstr);
}

void RedisVersion::ReadPipe::write() {
    if (!link || connecting || writeArmed) return;
    redisContext* ctx = link->ctx.get();
    int done = 0;
    if (redisBufferWrite(ctx, &done) != REDIS_OK) return fail(false, std::string("redis: ") + ctx->errstr);
    if (done) return;
    writeArmed = true;
    link->sock.async_wait(net::posix::descriptor_base::wait_write,
                          [self = shared_from_this(), conn = link](const error_code& ec) {
                              if (self->link != conn) return;
                              self->writeArmed = false;
                              if (ec) return self->fail(false, "redis: write failed");
                              self->write();
                          });
}

void RedisVersion::ReadPipe::armRead() {
    if (!link || readArmed || expected.empty()) return;
    readArmed = true;
    link->sock.async_wait(net::posix::descriptor_base::wait_read,
                          [self = shared_from_this(), conn = link](const error_code& ec) {
                              if (self->link != conn) return;
                              self->readArmed = false;
                              if (ec) return self->fail(false, "redis: read failed");
                              if (redisBufferRead(conn->ctx.get()) != REDIS_OK)
                                  return self->fail(false, std::string("redis: ") + conn->ctx->errstr);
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
    link->timer.async_wait([self = shared_from_this(), conn = link](const error_code& ec) {
        if (self->link != conn) return;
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
    const std::shared_ptr<Link> conn = link;
    while (link == conn && !expected.empty()) {
        void* raw = nullptr;
        if (redisReaderGetReply(conn->ctx->reader, &raw) != REDIS_OK) return fail(false, "redis: protocol error");
        if (!raw) break;
        RedisReplyPtr reply(static_cast<redisReply*>(raw));
        Expect expect = std::move(expected.front());
        expected.pop_front();
        answer(std::move(expect), *reply);
    }
    if (link == conn) {
        armRead();
        armTimer();
        // Nothing left on its way: a timer left to fire would wake an idle thread for nothing.
        if (expected.empty() && timerArmed) link->timer.cancel();
    }
}

void RedisVersion::ReadPipe::answer(Expect expect, const redisReply& reply) {
    const bool isError = reply.type == REDIS_REPLY_ERROR;
    auto failed = [&](const std::string& why) {
        finish(expect.batch, Fail(why));
        fail(false, why);
    };
    switch (expect.asks) {
        case Asks::Hello:
            if (isError) return failed(errorText(reply));
            return;
        case Asks::Make:
            // A server out of memory refuses it; the GET that follows finds no version then.
            if (isError) shared->Refused();
            else if (!madeOrThere(reply)) return failed("redis: unexpected reply to SET");
            return;
        case Asks::Advance:
            if (isError) {
                // Refused (a full server): the version goes instead, so that no copy takes the
                // one from before the write as current; these reads go to the database.
                shared->Refused();
                shared->roundTrips.fetch_add(1, std::memory_order_relaxed);
                append({"DEL", shared->key},
                       Expect{.batch = std::move(expect.batch), .deadline = expect.deadline, .asks = Asks::Forget});
                return write();
            }
            break;
        case Asks::Forget:
            if (isError || reply.type != REDIS_REPLY_INTEGER) {
                shared->pendingAdvance.store(true, std::memory_order_relaxed);
                shared->outages.fetch_add(1, std::memory_order_relaxed);
                return failed(isError ? errorText(reply) : "redis: unexpected reply to DEL");
            }
            failures = 0;
            return finish(expect.batch, Fail("redis: the content version was refused"));
        case Asks::Get:
        case Asks::GetMade:
            if (isError) return failed(errorText(reply));
            break;
    }
    failures = 0;
    if (expect.asks == Asks::Get && reply.type == REDIS_REPLY_NIL) {
        // No version yet (a new or emptied server): make one, and answer these reads with it
        // (their command is still sent after they began).
        shared->roundTrips.fetch_add(1, std::memory_order_relaxed);
        append({"SET", shared->key, freshValue(), "NX"}, Expect{.deadline = expect.deadline, .asks = Asks::Make});
        append({"GET", shared->key},
               Expect{.batch = std::move(expect.batch), .deadline = expect.deadline, .asks = Asks::GetMade});
        return write();
    }
    if (expect.asks == Asks::GetMade && reply.type == REDIS_REPLY_NIL) {
        // The server keeps no version (it refuses to store one): this thread's reads go to
        // the database for a while, without asking at each.
        retryAt = Clock::now() + shared->opts.retryAfter;
        return finish(expect.batch, Fail("redis: no content version"));
    }
    std::optional<std::string> value = expect.asks == Asks::Advance ? advancedTo(reply) : storedVersion(reply);
    if (!value) {
        if (expect.asks == Asks::Advance) {
            shared->pendingAdvance.store(true, std::memory_order_relaxed);
            shared->outages.fetch_add(1, std::memory_order_relaxed);
        }
        return failed("redis: a version reply of the wrong type");
    }
    shared->Stored();
    if (expect.batch && expect.batch->sentAt + shared->opts.lease > leaseUntil) {
        leaseValue = *value;
        leaseUntil = expect.batch->sentAt + shared->opts.lease;
        taken = true;
    }
    finish(expect.batch, std::move(*value));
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
    for (auto& expect : left) {
        if (expect.asks == Asks::Advance || expect.asks == Asks::Forget) {
            shared->pendingAdvance.store(true, std::memory_order_relaxed);
            shared->outages.fetch_add(1, std::memory_order_relaxed);
        }
        finish(expect.batch, Fail(why));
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
    if (auto addr = SplitRedisAddr(shared_->client.Addr)) {
        shared_->host = numericHost(addr->host);
        shared_->port = addr->port;
    }
}

RedisVersion::~RedisVersion() = default;

RedisVersion::ThreadConnections& RedisVersion::connections(fiber::Fiber& caller) {
    return caller.Home().Get<ThreadConnections>(
        this, [&caller, this] { return std::make_unique<ThreadConnections>(caller.Home().Io(), shared_); });
}

Result<std::string> RedisVersion::Read() {
    fiber::Fiber* caller = fiber::Fiber::Current();
    if (!caller) return Fail("redis: version read outside a fiber");
    return connections(*caller).reads->Read(*caller);
}

std::optional<RedisVersion::Taken> RedisVersion::Last() {
    fiber::Fiber* caller = fiber::Fiber::Current();
    if (!caller) return std::nullopt;
    return connections(*caller).reads->Last();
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
    auto reply = client_->Command({"INCR", shared_->key});
    if (!reply) return forget(reply.error().Text());
    if (reply->type != RedisReply::Type::Integer) return {Fail("redis: a version reply of the wrong type"), false};
    shared_->Stored();
    return {std::to_string(reply->integer), true};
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
    fiber::Fiber* caller = fiber::Fiber::Current();
    if (!caller) {
        Trip trip = advanceBlocking();
        if (trip.recorded) waitOutLease(shared_->opts.now());
        shared_->pendingAdvance.store(!trip.recorded, std::memory_order_relaxed);
        if (!trip.recorded) shared_->outages.fetch_add(1, std::memory_order_relaxed);
        return trip.value;
    }
    ThreadConnections& conns = connections(*caller);
    AdvanceQueue& queue = conns.advances;
    std::shared_ptr<Batch> batch;
    if (!queue.inFlight) {
        batch = std::make_shared<Batch>();
        queue.inFlight = batch;
    } else {
        // The command on its way may have been sent before this call began: wait for the next.
        if (!queue.next) queue.next = std::make_shared<Batch>();
        batch = queue.next;
        if (!waitForBatch(*caller, *batch, true)) return Fail("redis: the thread is stopping");
        if (batch->done) {
            if (batch->recorded) waitOutLease(batch->repliedAt);
            return batch->result;
        }
        batch->driverWanted = false;
    }
    // This fiber sends the batch's command.
    shared_->pendingAdvance.store(false, std::memory_order_relaxed);
    Trip trip = advanceTrip(conns, queue, *caller);
    batch->repliedAt = shared_->opts.now();
    if (!trip.recorded) {
        // Not in Redis at all: sent again with this copy's next command.
        shared_->pendingAdvance.store(true, std::memory_order_relaxed);
        shared_->outages.fetch_add(1, std::memory_order_relaxed);
    }
    batch->result = trip.value;
    batch->recorded = trip.recorded;
    batch->done = true;
    queue.inFlight = nullptr;
    wakeAll(*batch);
    if (queue.next) {
        // Its waiters came after this command was sent: the first of them sends the next.
        queue.inFlight = std::move(queue.next);
        queue.next = nullptr;
        queue.inFlight->driverWanted = true;
        if (!queue.inFlight->waiters.empty()) queue.inFlight->waiters.front()->Wake();
        else queue.inFlight = nullptr;  // they all gave up (the thread stops)
    }
    if (trip.recorded) waitOutLease(batch->repliedAt);
    return std::move(trip.value);
}

RedisVersion::Trip RedisVersion::advanceTrip(ThreadConnections& conns, AdvanceQueue& queue, fiber::Fiber& caller) {
    const Clock::time_point deadline = Clock::now() + shared_->opts.advanceBound;
    auto failed = [&](std::string why) -> Trip {
        queue.Drop();
        return {Fail(std::move(why)), false};
    };
    if (!queue.link) {
        auto dialed = dial(conns.io, *shared_);
        if (!dialed) return failed(dialed.error().Text());
        const std::shared_ptr<Link> link = dialed->link;
        queue.link = link;
        if (!waitReady(caller, link, false, deadline)) return failed("redis: connect did not finish in time");
        if (auto made = connectOutcome(*link); !made) return failed(made.error().Text());
        if (!dialed->hello.empty()) {
            shared_->roundTrips.fetch_add(1, std::memory_order_relaxed);
            auto greeted = exchange(caller, link, dialed->hello, deadline);
            if (!greeted) return failed(greeted.error().Text());
            for (const auto& reply : *greeted)
                if (reply->type == REDIS_REPLY_ERROR) return failed(errorText(*reply));
        }
    }
    const std::shared_ptr<Link> link = queue.link;
    shared_->roundTrips.fetch_add(1, std::memory_order_relaxed);
    auto replies = exchange(caller, link, {{"SET", shared_->key, freshValue(), "NX"}, {"INCR", shared_->key}},
                            deadline);
    if (!replies) return failed(replies.error().Text());
    const redisReply& made = *replies->front();
    const redisReply& incr = *replies->back();
    if (made.type == REDIS_REPLY_ERROR || incr.type == REDIS_REPLY_ERROR) {
        // Refused, most often by a full server, which still takes DEL: the version goes, so
        // that no copy keeps taking the one from before this write as current, and every
        // read goes to the database until a version can be stored again.
        const std::string why = errorText(incr.type == REDIS_REPLY_ERROR ? incr : made);
        shared_->roundTrips.fetch_add(1, std::memory_order_relaxed);
        auto del = exchange(caller, link, {{"DEL", shared_->key}}, deadline);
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
