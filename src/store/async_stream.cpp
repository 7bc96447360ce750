#include "store/async_stream.hpp"

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "fiber/fiber.hpp"
#include "fiber/wait.hpp"

// The driver reads our stream as a bare struct of function pointers (mongoc_stream_t), and
// this one is written against its 1.x layout and calling conventions (readv's minimum, the
// time-out values, poll over a client's streams, failed), as checked with 1.23. A driver
// outside that range must be checked against them before this builds.
#if MONGOC_MAJOR_VERSION != 1 || MONGOC_MINOR_VERSION < 23
#error "the driver stream over Asio is written for libmongoc 1.x from 1.23 on: check mongoc_stream_t and its callbacks"
#endif
// The type, twelve callbacks and three spare pointers of that layout.
static_assert(sizeof(mongoc_stream_t) == 16 * sizeof(void*), "mongoc_stream_t is not the layout this stream fills");

namespace wren::mongo {
namespace {

namespace net = boost::asio;
using Socket = net::generic::stream_protocol::socket;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
constexpr Clock::time_point kNever = Clock::time_point::max();

// Not one of the driver's own stream types, which it tests for (TLS, GridFS).
constexpr int kStreamType = 0x77;
// Replies are read into this much at once: the length prefix and the message usually
// arrive with one receive.
constexpr size_t kReadAhead = 16 * 1024;

// Connections begun by every stream of the process.
std::atomic<uint64_t> gConnects{0};

// The driver's time-out convention: below zero waits for ever, zero only tries.
Clock::time_point deadlineOf(int32_t timeoutMsec) {
    if (timeoutMsec < 0) return kNever;
    return Clock::now() + std::chrono::milliseconds(timeoutMsec);
}

// The errno the driver's checks expect for a failed wait or read.
int errnoOf(const error_code& ec) {
    if (ec == net::error::timed_out) return ETIMEDOUT;
    return ec.value() ? ec.value() : EIO;
}

int pollMsec(Clock::time_point deadline) {
    if (deadline == kNever) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

// A connection's socket with its read-ahead and the wait of the fiber using it. All of it
// is used on the one I/O thread whose clients own the stream.
class Conn : public std::enable_shared_from_this<Conn> {
public:
    explicit Conn(net::io_context& io) : sock_(io), timer_(io), ahead_(new char[kReadAhead]) {}

    Socket& Sock() { return sock_; }
    // Closes the socket and lets the timer go, so nothing of this connection stays pending.
    void Close(error_code& ec) {
        sock_.close(ec);
        timer_.cancel();
        ++timerTurn_;
        armed_ = false;
    }
    int Fd() { return sock_.native_handle(); }
    int& Err() { return err_; }
    bool HasBuffered() const { return begin_ < end_; }

    // What the initiator left to the first use, since it may neither wait nor fail (see
    // InitiateAsyncStream): a host name to resolve and connect to, or a failure.
    struct Unresolved {
        mongoc_host_list_t host;
        Clock::time_point deadline;
    };
    std::optional<Unresolved>& Pending() { return pending_; }
    // The errno of a connection that failed before its first use; 0 when it did not.
    int Failed() const { return failed_; }
    void Fail(int e) { failed_ = e; }

    // Reads at least `min` bytes into the buffers (all of them at most) before the deadline.
    ssize_t Read(mongoc_iovec_t* iov, size_t iovcnt, size_t min, int32_t timeoutMsec) {
        if (failed_) {
            err_ = failed_;
            return -1;
        }
        const Clock::time_point deadline = deadlineOf(timeoutMsec);
        size_t total = 0;
        size_t cur = 0, off = 0;  // position in iov
        auto room = [&] {
            size_t r = 0;
            for (size_t i = cur; i < iovcnt; ++i) r += iov[i].iov_len - (i == cur ? off : 0);
            return r;
        };
        auto take = [&](const char* src, size_t n) {
            while (n > 0 && cur < iovcnt) {
                const size_t k = std::min(n, iov[cur].iov_len - off);
                std::memcpy(static_cast<char*>(iov[cur].iov_base) + off, src, k);
                src += k;
                n -= k;
                off += k;
                total += k;
                if (off == iov[cur].iov_len) ++cur, off = 0;
            }
        };
        const bool tryOnly = timeoutMsec == 0;
        for (;;) {
            if (HasBuffered() && cur < iovcnt) {
                const size_t n = std::min(end_ - begin_, room());
                take(ahead_.get() + begin_, n);
                begin_ += n;
            }
            if (cur >= iovcnt || (total > 0 && total >= min)) return static_cast<ssize_t>(total);
            // A large rest goes straight into the caller's buffer; a small one reads ahead.
            char* dst;
            size_t len;
            if (room() >= kReadAhead) {
                dst = static_cast<char*>(iov[cur].iov_base) + off;
                len = iov[cur].iov_len - off;
            } else {
                begin_ = end_ = 0;
                dst = ahead_.get();
                len = kReadAhead;
            }
            const ssize_t n = receive(dst, len, deadline, tryOnly);
            if (n < 0) return -1;  // as the driver's socket stream: short of `min` is a failure
            if (n == 0) {
                // The peer closed: what arrived is enough only when nothing more was needed.
                if (total >= min) return static_cast<ssize_t>(total);
                err_ = ECONNRESET;
                return -1;
            }
            if (dst == ahead_.get()) {
                end_ = static_cast<size_t>(n);
            } else {
                total += static_cast<size_t>(n);
                off += static_cast<size_t>(n);
                if (off == iov[cur].iov_len) ++cur, off = 0;
            }
        }
    }

    // Writes every byte before the deadline; what was written when it passes.
    ssize_t Write(mongoc_iovec_t* in, size_t iovcnt, int32_t timeoutMsec) {
        if (failed_) {
            err_ = failed_;
            return -1;
        }
        const Clock::time_point deadline = deadlineOf(timeoutMsec);
        std::vector<iovec> iov(in, in + iovcnt);
        size_t cur = 0;
        ssize_t total = 0;
        err_ = 0;
        while (cur < iov.size()) {
            msghdr msg{};
            msg.msg_iov = &iov[cur];
            msg.msg_iovlen = iov.size() - cur;
            const ssize_t n = ::sendmsg(Fd(), &msg, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    err_ = errno;
                    return -1;
                }
                if (timeoutMsec == 0) {
                    err_ = EAGAIN;
                    return total > 0 ? total : -1;
                }
                if (!WaitReady(false, deadline)) return total;
                continue;
            }
            total += n;
            size_t left = static_cast<size_t>(n);
            while (cur < iov.size() && left >= iov[cur].iov_len) left -= iov[cur++].iov_len;
            if (cur < iov.size()) {
                iov[cur].iov_base = static_cast<char*>(iov[cur].iov_base) + left;
                iov[cur].iov_len -= left;
            }
        }
        return total;
    }

    // Waits until the socket can be read (or written); false with Err() set on time-out.
    bool WaitReady(bool forRead, Clock::time_point deadline) {
        fiber::Fiber* f = fiber::Fiber::Current();
        if (!f) {
            pollfd p{Fd(), static_cast<short>(forRead ? POLLIN : POLLOUT), 0};
            for (;;) {
                const int r = ::poll(&p, 1, pollMsec(deadline));
                if (r > 0) return true;
                if (r == 0) {
                    err_ = ETIMEDOUT;
                    return false;
                }
                if (errno != EINTR) {
                    err_ = errno;
                    return false;
                }
            }
        }
        error_code ec;
        await(
            *f, deadline,
            [&](auto handler) {
                sock_.async_wait(forRead ? Socket::wait_read : Socket::wait_write,
                                 [h = std::move(handler)](const error_code& e) mutable { h(e, 0); });
            },
            ec);
        if (!ec) return true;
        err_ = errnoOf(ec);
        return false;
    }

    // Runs an operation that calls handler(error_code, size_t) once, suspending the fiber
    // until then or until the deadline (when the operation is cancelled). Gives the size.
    template <class Start>
    size_t await(fiber::Fiber& f, Clock::time_point deadline, Start start, error_code& ec) {
        struct Pending {
            bool done = false;
            error_code ec;
            size_t n = 0;
        } p;
        // No deadline of its own: the connection's timer cancels the operation, whose
        // handler ends the wait, so nothing points into this frame once it is left.
        fiber::Wait wait(f);
        timedOut_ = false;
        active_ = true;
        start([&p, &wait](const error_code& e, size_t n) {
            p.ec = e;
            p.n = n;
            p.done = true;
            wait.Wake();
        });
        if (deadline != kNever) arm(deadline);
        if (wait.Until([&p] { return p.done; }) == fiber::Wait::End::Stopped) {
            // The thread is stopping and the loop will not run again: give up.
            active_ = false;
            ec = net::error::operation_aborted;
            return 0;
        }
        active_ = false;
        ec = timedOut_ && p.ec == net::error::operation_aborted ? error_code(net::error::timed_out) : p.ec;
        return p.n;
    }

private:
    // One receive of up to `len` bytes: at once from a fiber when the bytes are there (Asio
    // then reads without asking the kernel whether it may), else after the wait.
    ssize_t receive(char* dst, size_t len, Clock::time_point deadline, bool tryOnly) {
        // The peer's close is reported once by the kernel's readiness: remember it.
        if (eof_) return 0;
        fiber::Fiber* f = fiber::Fiber::Current();
        for (;;) {
            if (tryOnly || !f) {
                const ssize_t n = ::recv(Fd(), dst, len, 0);
                if (n >= 0) {
                    eof_ = n == 0;
                    return n;
                }
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    err_ = errno;
                    return -1;
                }
                if (tryOnly) {
                    err_ = EAGAIN;
                    return -1;
                }
                if (!WaitReady(true, deadline)) return -1;
                continue;
            }
            error_code ec;
            const size_t n = await(
                *f, deadline, [&](auto handler) { sock_.async_read_some(net::buffer(dst, len), std::move(handler)); },
                ec);
            if (!ec) return static_cast<ssize_t>(n);
            if (ec == net::error::eof) {
                eof_ = true;
                return 0;
            }
            err_ = errnoOf(ec);
            return -1;
        }
    }

    // One timer per connection, armed for the earliest deadline and moved on lazily:
    // successive operations push the deadline later, so the timer rarely changes.
    void arm(Clock::time_point deadline) {
        deadline_ = deadline;
        if (armed_ && armedAt_ <= deadline) return;
        armed_ = true;
        armedAt_ = deadline;
        const uint64_t turn = ++timerTurn_;
        timer_.expires_at(deadline);
        timer_.async_wait([self = shared_from_this(), turn](const error_code&) { self->onTimer(turn); });
    }

    void onTimer(uint64_t turn) {
        if (turn != timerTurn_) return;  // moved to another deadline
        armed_ = false;
        if (!active_) return;
        if (Clock::now() >= deadline_) {
            timedOut_ = true;
            error_code ignored;
            sock_.cancel(ignored);
        } else {
            arm(deadline_);
        }
    }

    Socket sock_;
    net::steady_timer timer_;
    std::optional<Unresolved> pending_;
    int failed_ = 0;
    std::unique_ptr<char[]> ahead_;
    size_t begin_ = 0, end_ = 0;
    int err_ = 0;
    bool eof_ = false;
    bool active_ = false;  // an operation waits
    bool timedOut_ = false;
    Clock::time_point deadline_ = kNever;
    bool armed_ = false;
    Clock::time_point armedAt_{};
    uint64_t timerTurn_ = 0;
};

// The address of a host given as a socket path or a numeric address; none for a name
// (or a path too long for one).
std::optional<net::generic::stream_protocol::endpoint> literalAddress(const mongoc_host_list_t& host) {
    if (host.family == AF_UNIX) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (std::strlen(host.host) >= sizeof sa.sun_path) return std::nullopt;
        std::strcpy(sa.sun_path, host.host);
        return net::generic::stream_protocol::endpoint(&sa, sizeof sa, SOCK_STREAM);
    }
    error_code ec;
    const auto numeric = net::ip::make_address(host.host, ec);
    if (ec) return std::nullopt;
    return net::generic::stream_protocol::endpoint(net::ip::tcp::endpoint(numeric, host.port));
}

// The addresses of a host: at once when it is literal, else through Asio's resolver
// (its own thread), while the fiber waits.
std::vector<net::generic::stream_protocol::endpoint> addressesOf(fiber::Fiber& f, const mongoc_host_list_t& host,
                                                                 std::string& why) {
    std::vector<net::generic::stream_protocol::endpoint> out;
    if (auto ep = literalAddress(host)) {
        out.push_back(*ep);
        return out;
    }
    if (host.family == AF_UNIX) {
        why = "path too long";
        return out;
    }
    net::ip::tcp::resolver resolver(f.Home().Io());
    net::ip::tcp::resolver::results_type results;
    struct {
        bool done = false;
        error_code ec;
    } p;
    fiber::Wait wait(f);
    const int family = host.family == AF_INET6 ? AF_INET6 : host.family == AF_INET ? AF_INET : AF_UNSPEC;
    auto flags = net::ip::resolver_base::numeric_service;
    auto onResolved = [&p, &results, &wait](const error_code& e, net::ip::tcp::resolver::results_type r) {
        p.ec = e;
        results = std::move(r);
        p.done = true;
        wait.Wake();
    };
    const std::string port = std::to_string(host.port);
    if (family == AF_INET) resolver.async_resolve(net::ip::tcp::v4(), host.host, port, flags, onResolved);
    else if (family == AF_INET6) resolver.async_resolve(net::ip::tcp::v6(), host.host, port, flags, onResolved);
    else resolver.async_resolve(host.host, port, flags, onResolved);
    if (wait.Until([&p] { return p.done; }) == fiber::Wait::End::Stopped) {
        resolver.cancel();
        why = "stopping";
        return out;
    }
    if (p.ec) {
        why = p.ec.message();
        return out;
    }
    for (const auto& r : results) out.emplace_back(r.endpoint());
    return out;
}

// Begins a connect without waiting for it: false, with the errno in `err`, when it failed
// at once. The socket stays non-blocking.
bool startConnect(Conn& c, const net::generic::stream_protocol::endpoint& ep, int& err) {
    error_code ec;
    Socket& s = c.Sock();
    if (s.is_open()) s.close(ec);
    s.open(ep.protocol(), ec);
    if (!ec) s.non_blocking(true, ec);
    if (ec) {
        err = ec.value() ? ec.value() : EIO;
        return false;
    }
    if (ep.protocol().family() != AF_UNIX) {
        // As the driver sets its own sockets.
        int on = 1;
        ::setsockopt(c.Fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(c.Fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        int idle = 120, interval = 10, count = 9;
        ::setsockopt(c.Fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(c.Fd(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(c.Fd(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    }
    gConnects.fetch_add(1, std::memory_order_relaxed);
    int r;
    do r = ::connect(c.Fd(), ep.data(), static_cast<socklen_t>(ep.size()));
    while (r < 0 && errno == EINTR);
    if (r < 0 && errno != EINPROGRESS) {
        err = errno;
        return false;
    }
    return true;
}

// Connects within the deadline, the fiber waiting.
bool connectTo(Conn& c, const net::generic::stream_protocol::endpoint& ep, Clock::time_point deadline, int& err) {
    if (!startConnect(c, ep, err)) return false;
    if (!c.WaitReady(false, deadline)) {
        err = c.Err();
        return false;
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(c.Fd(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    err = soErr;
    return soErr == 0;
}

// Before a stream's first I/O: resolves the host name the initiator left and connects to
// one of its addresses, the fiber waiting. No driver lock is held on the I/O paths that
// call it. False, with the connection failed, when none answers.
bool prepare(Conn& c) {
    if (!c.Pending()) return c.Failed() == 0;
    const Conn::Unresolved u = *c.Pending();
    c.Pending().reset();
    fiber::Fiber* f = fiber::Fiber::Current();
    if (!f) {
        c.Fail(ENOTCONN);
        return false;
    }
    std::string why;
    int err = EHOSTUNREACH;
    for (const auto& ep : addressesOf(*f, u.host, why)) {
        if (connectTo(c, ep, u.deadline, err)) return true;
    }
    c.Fail(err ? err : EHOSTUNREACH);
    return false;
}

// The driver's view: its vtable first, our connection behind it. Every callback below is
// called by the driver's C code, so none lets an exception out.
struct Stream {
    mongoc_stream_t vtable;
    std::shared_ptr<Conn> conn;
};

Conn& conn(mongoc_stream_t* s) { return *reinterpret_cast<Stream*>(s)->conn; }

void streamDestroy(mongoc_stream_t* s) noexcept {
    auto* st = reinterpret_cast<Stream*>(s);
    error_code ignored;
    st->conn->Close(ignored);
    delete st;
}

int streamClose(mongoc_stream_t* s) noexcept {
    error_code ec;
    conn(s).Close(ec);
    return ec ? -1 : 0;
}

int streamFlush(mongoc_stream_t*) noexcept { return 0; }

ssize_t streamWritev(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeoutMsec) noexcept {
    Conn& c = conn(s);
    prepare(c);
    return c.Write(iov, iovcnt, timeoutMsec);
}

ssize_t streamReadv(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t min, int32_t timeoutMsec) noexcept {
    Conn& c = conn(s);
    prepare(c);
    c.Err() = 0;
    return c.Read(iov, iovcnt, min, timeoutMsec);
}

int streamSetsockopt(mongoc_stream_t* s, int level, int name, void* value, mongoc_socklen_t len) noexcept {
    return ::setsockopt(conn(s).Fd(), level, name, value, len);
}

bool streamCheckClosed(mongoc_stream_t* s) noexcept {
    Conn& c = conn(s);
    if (c.Pending()) return false;  // not used yet
    if (c.Failed() || !c.Sock().is_open()) return true;
    if (c.HasBuffered()) return false;
    pollfd p{c.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char b;
    return ::recv(c.Fd(), &b, 1, MSG_PEEK) < 1;
}

// Which of the streams are ready, after a wait of up to `timeoutMsec`. The driver's
// topology scan uses it, with every stream of one client.
ssize_t streamPoll(mongoc_stream_poll_t* streams, size_t n, int32_t timeoutMsec) noexcept {
    for (size_t i = 0; i < n; ++i) prepare(conn(streams[i].stream));
    std::vector<pollfd> fds(n);
    auto readyNow = [&](int wait) {
        int failed = 0;
        for (size_t i = 0; i < n; ++i) {
            Conn& c = conn(streams[i].stream);
            // A connection that failed before its first use: poll(2) skips it, and it is
            // reported as a refused one, which the driver's scan takes for a dead server.
            fds[i] = {c.Failed() ? -1 : c.Fd(), static_cast<short>(streams[i].events), 0};
            if (c.Failed()) ++failed;
        }
        int r;
        do r = ::poll(fds.data(), fds.size(), failed ? 0 : wait);
        while (r < 0 && errno == EINTR);
        if (r >= 0) r += failed;
        for (size_t i = 0; i < n; ++i) {
            if (conn(streams[i].stream).Failed()) fds[i].revents = POLLERR | POLLHUP;
            streams[i].revents = fds[i].revents;
            // Bytes read ahead are ready too.
            if ((streams[i].events & POLLIN) && conn(streams[i].stream).HasBuffered()) {
                if (!streams[i].revents) ++r;
                streams[i].revents |= POLLIN;
            }
        }
        return r;
    };
    const int now = readyNow(0);
    fiber::Fiber* f = fiber::Fiber::Current();
    if (now != 0 || timeoutMsec == 0) return now;
    if (!f) return readyNow(timeoutMsec);

    // Wait for the first stream to become ready or the deadline, then take every wait back
    // before the frame that their handlers point to is left.
    fiber::Wait wait(*f);
    size_t pending = 0;
    bool any = false;
    auto done = [&] {
        --pending;
        any = true;
        wait.Wake();
    };
    for (size_t i = 0; i < n; ++i) {
        Conn& c = conn(streams[i].stream);
        const bool forRead = (streams[i].events & POLLOUT) == 0;
        ++pending;
        c.Sock().async_wait(forRead ? Socket::wait_read : Socket::wait_write, [done](const error_code&) { done(); });
    }
    using End = fiber::Wait::End;
    if (wait.Until([&any] { return any; }, deadlineOf(timeoutMsec)) == End::Stopped) return -1;
    for (size_t i = 0; i < n; ++i) {
        error_code ignored;
        conn(streams[i].stream).Sock().cancel(ignored);
    }
    if (wait.Until([&pending] { return pending == 0; }) == End::Stopped) return -1;
    return readyNow(0);
}

void streamFailed(mongoc_stream_t* s) noexcept { streamDestroy(s); }

bool streamTimedOut(mongoc_stream_t* s) noexcept { return conn(s).Err() == ETIMEDOUT; }

bool streamShouldRetry(mongoc_stream_t* s) noexcept {
    const int e = conn(s).Err();
    return e == EAGAIN || e == EWOULDBLOCK;
}

mongoc_stream_t* newStream(std::shared_ptr<Conn> c) {
    auto* s = new Stream{};
    s->vtable.type = kStreamType;
    s->vtable.destroy = streamDestroy;
    s->vtable.close = streamClose;
    s->vtable.flush = streamFlush;
    s->vtable.writev = streamWritev;
    s->vtable.readv = streamReadv;
    s->vtable.setsockopt = streamSetsockopt;
    s->vtable.get_base_stream = nullptr;
    s->vtable.check_closed = streamCheckClosed;
    s->vtable.poll = streamPoll;
    s->vtable.failed = streamFailed;
    s->vtable.timed_out = streamTimedOut;
    s->vtable.should_retry = streamShouldRetry;
    s->conn = std::move(c);
    return &s->vtable;
}

}  // namespace

// The driver calls this from its topology scan, and while it checks a server again after
// a failed check, with its topology lock held (libmongoc 1.23). So it returns at once and
// never fails: a fiber suspended here would hold that lock, and a null stream makes the
// driver take the same lock again on this thread, which then blocks for good. The
// connect goes on meanwhile, and its outcome shows at the stream's first poll or I/O.
mongoc_stream_t* InitiateAsyncStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void*,
                                     bson_error_t*) noexcept {
    fiber::Fiber* f = fiber::Fiber::Current();
    if (!f || mongoc_uri_get_tls(uri)) {
        // These clients connect only inside requests (a client's last goodbye, when it is
        // destroyed, is best effort), and only without TLS (ClientLanes::For).
        static net::io_context unused(1);  // for sockets that are never opened
        auto c = std::make_shared<Conn>(unused);
        c->Fail(ENOTCONN);
        return newStream(std::move(c));
    }
    const int32_t connectMs = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
    auto c = std::make_shared<Conn>(f->Home().Io());
    if (auto ep = literalAddress(*host)) {
        int err = 0;
        if (!startConnect(*c, *ep, err)) c->Fail(err);
    } else {
        c->Pending() = Conn::Unresolved{*host, deadlineOf(connectMs)};
    }
    return newStream(std::move(c));
}

uint64_t ConnectsStarted() { return gConnects.load(std::memory_order_relaxed); }

}  // namespace wren::mongo
