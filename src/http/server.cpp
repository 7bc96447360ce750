// The Asio/Beast side of the engine: acceptor, I/O threads, connections, the worker pool.
// A connection reads one request head under the header time-out, then its body (Beast's
// parser with its limits), routes it, runs the chain (on the pool for routes that may
// block), writes the response (our own serialisation: one gathered write) and reads the
// next request. Limits and time-outs belong to the connection; handlers know nothing of
// sockets. Each I/O thread runs its own io_context, so a connection's steps never run
// concurrently and need no strand; while a request is on the pool, its worker is the
// connection's only user (it writes the answer and starts the next read itself).
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <array>
#include <cassert>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "http/body_rate.hpp"
#include "http/engine.hpp"
#include "http/exchange.hpp"
#include "http/framing.hpp"
#include "http/httpdate.hpp"
#include "http/middleware.hpp"
#include "http/url.hpp"
#include "http/worker_pool.hpp"
#include "fiber/fiber.hpp"
#include "util/ascii.hpp"
#include "util/console.hpp"

namespace wren::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// Bytes read and dropped after an error answer, so the client sees the answer instead of
// a reset, and the time given to that.
constexpr size_t kDrainBytes = 256 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(1);

std::string_view errorAnswer(int status) {
    switch (status) {
        case 413:
            return "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Content-Length: 28\r\nConnection: close\r\n\r\n413 Request Entity Too Large";
        case 431:
            return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Content-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
        default:
            return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request";
    }
}

// "host:port" as the listen lines show it (":port" for every interface, IPv6 in brackets).
std::string listenAddress(const std::string& host, uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ipText(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    return addr.to_string();
}

class Connection;

using SteadyClock = std::chrono::steady_clock;
constexpr SteadyClock::time_point kNoDeadline = SteadyClock::time_point::max();

// The connections of one I/O thread with a deadline (a request head still arriving, a body
// that has gone quiet or keeps too slow a pace, a closing connection still draining). A
// sweep once a second, while there are connections, ends those past their deadline: no
// timer per request. The list is used only on its own thread; a worker that starts a
// connection's next read holds `arming`, so the sweep never closes a socket that a worker
// is still handing back.
class Deadlines {
public:
    void Add(Connection* c);
    void Remove(Connection* c);
    void Sweep(SteadyClock::time_point now);
    void CloseIdle();
    bool Empty() const { return conns_.empty(); }

    std::mutex arming;

private:
    std::vector<Connection*> conns_;
};

// Console lines gathered on one I/O thread, flushed after the work that is ready now.
struct LineBatch {
    static constexpr size_t kMaxBytes = 64 * 1024;
    net::io_context* io = nullptr;
    std::string buf;
    bool flushPosted = false;

    void Flush() {
        flushPosted = false;
        if (buf.empty()) return;
        console::WriteOut(buf);
        buf.clear();
    }
};
thread_local LineBatch* tBatch = nullptr;

struct IoThread;
// The I/O thread running on this thread (also while its context is destroyed).
thread_local const IoThread* tIoThread = nullptr;

// One I/O thread's context with its deadline list (destroyed after the context, whose
// pending handlers may still own connections).
struct IoThread {
    Deadlines deadlines;
    // Declared before the context, so it ends the context's destruction.
    struct HomeReset {
        ~HomeReset() { tIoThread = nullptr; }
    } homeReset;
    net::io_context io{1};
    // The fibers of routed requests; ended before the context, whose sockets they use.
    fiber::Scheduler fibers{io};
    net::steady_timer sweep{io};
    bool sweeping = false;
    LineBatch batch{&io, {}, false};
    std::atomic<int> live{0};  // its connections; counted by the acceptor, which packs them

    // Connections still owned by pending handlers are released here, as if on this thread.
    ~IoThread() { tIoThread = this; }

    void Run() {
        console::GatherThisThread();
        tBatch = &batch;
        tIoThread = this;
        io.run();
        batch.Flush();
        tBatch = nullptr;
        tIoThread = nullptr;
    }

    // A thread without connections sleeps: the sweep runs only while it has some.
    void Watch(Connection* c) {
        deadlines.Add(c);
        if (!sweeping) StartSweeping();
    }

    void StartSweeping() {
        sweeping = true;
        sweep.expires_after(std::chrono::seconds(1));
        sweep.async_wait([this](beast::error_code ec) {
            sweeping = false;
            if (ec) return;
            deadlines.Sweep(SteadyClock::now());
            if (!deadlines.Empty()) StartSweeping();
        });
    }
};

// What a connection reads at a time, and the most it holds unparsed (a head, or a chunk
// line or trailer that has not ended).
constexpr size_t kReadChunk = 64 * 1024;

class Lease;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, const Engine& engine, WorkerPool& pool, IoThread& home,
               const std::atomic<bool>& draining)
        : socket_(std::move(socket)), engine_(engine), opts_(engine.Options()), pool_(pool), home_(home),
          draining_(draining), maxBuffered_(std::max<uint64_t>(opts_.maxHeaderBytes, kReadChunk) + kReadChunk),
          bodyRate_(opts_.minBodyBytesPerSecond, opts_.minBodyRateWindow) {}
    ~Connection() {
        // Only the connection's own I/O thread may release it: its deadline list is used
        // there without a lock, and a worker gives the connection back through its lease.
        assert(tIoThread == &home_ && !leased_);
        home_.deadlines.Remove(this);
        home_.live.fetch_sub(1, std::memory_order_relaxed);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs on the connection's own I/O thread.
    void Start() {
        home_.Watch(this);
        beast::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        const auto peer = socket_.remote_endpoint(ec);
        ctx_.X().peerIp = ec ? std::string() : ipText(peer);
        // Workers write answers with write_some and must never wait on the socket.
        socket_.non_blocking(true, ec);
        if (ec) return closeNow();
        readHead(shared_from_this());
    }

    void CheckDeadline(SteadyClock::time_point now) {
        if (now < deadline_ && !bodyRate_.TooSlow(now)) return;
        deadline_ = kNoDeadline;
        bodyRate_.Stop();
        closeNow();  // the pending read ends with an error and the connection goes
    }

    // While draining: a connection waiting for the first byte of its next request ends.
    // On the I/O thread, under `arming`.
    void CloseIfIdle() {
        if (awaitingHead_) closeNow();
    }

    size_t watchIndex = 0;  // position in Deadlines

private:
    friend class Lease;

    bool onHome() const { return tIoThread == &home_; }

    // --- reading: the head, then the body the route asked for ---
    enum class Stage { head, body };

    // A new request. On the I/O thread, or on a worker through its lease (under `arming`);
    // parsing always happens on the I/O thread, and `self` goes with the read, so the
    // connection is only ever released there.
    void readHead(std::shared_ptr<Connection> self) {
        assert(onHome() || leased_);
        leased_ = false;
        if (draining_.load(std::memory_order_relaxed)) {
            return net::post(socket_.get_executor(), [self = std::move(self)] { self->closeNow(); });
        }
        Exchange& x = ctx_.X();
        x.req = {};
        parser_.emplace(x.req, opts_.maxHeaderBytes);
        stage_ = Stage::head;
        deadline_ = SteadyClock::now() + opts_.headerTimeout;
        awaitingHead_ = buffer_.size() == 0;
        // A pipelined next request may already be here.
        if (buffer_.size() > 0) return net::post(socket_.get_executor(), [self = std::move(self)] { self->advance(); });
        readMore(std::move(self));
    }

    void readMore(std::shared_ptr<Connection> self) {
        // A sink still writing out what it was given holds the body back until it calls.
        if (stage_ == Stage::body && ctx_.X().sink && !ctx_.X().sink->Ready([self]() mutable {
                Connection& c = *self;
                net::post(c.socket_.get_executor(), [self = std::move(self)]() mutable { self->readMore(std::move(self)); });
            }))
            return;
        const size_t room = std::min(kReadChunk, maxBuffered_ - buffer_.size());
        socket_.async_read_some(buffer_.prepare(room), [self = std::move(self)](beast::error_code ec, size_t n) {
            // A clean close, a time-out, a reset or a message cut short: nothing to answer.
            if (ec) return self->closeNow();
            self->awaitingHead_ = false;
            self->buffer_.commit(n);
            if (self->stage_ == Stage::body) {
                self->deadline_ = SteadyClock::now() + self->opts_.bodyIdleTimeout;
                self->bodyRate_.Add(n);
            }
            self->advance();
        });
    }

    // Parses what has arrived and moves the request on.
    void advance() {
        for (;;) {
            if (stage_ == Stage::body && parser_->is_done()) return onRequest();
            if (buffer_.size() == 0) return readMore(shared_from_this());
            beast::error_code ec;
            const auto data = buffer_.data();
            const size_t used = parser_->Feed({static_cast<const char*>(data.data()), data.size()}, ec);
            buffer_.consume(used);
            if (ec == bhttp::error::need_more) {
                if (buffer_.size() >= maxBuffered_) return answerError(431);
                return readMore(shared_from_this());
            }
            if (ec == bhttp::error::header_limit) return answerError(431);
            if (ec == bhttp::error::body_limit) return answerError(413);
            if (ec) return answerError(400);
            if (stage_ == Stage::head && parser_->is_header_done()) return onHead();
        }
    }

    // The head is here: the framing checks, the route, its head check and where the body
    // goes are all settled before a body byte is read. A body the chain will refuse is
    // read and dropped, so no request costs more memory than its route allows; one that
    // has not been sent yet (the client waits for 100 Continue) is not asked for at all.
    void onHead() {
        deadline_ = kNoDeadline;
        Exchange& x = ctx_.X();
        x.Reset();
        if (FramingFault(x.req, parser_->chunked())) return answerError(400);
        if (!splitTarget(x)) return answerError(400);
        dispatch_ = engine_.Resolve(ctx_);
        ctx_.Begin(dispatch_.chain);
        const Route* route = dispatch_.route;
        const bool admitted = route && (!route->admit || admits(*route));

        using Mode = RequestParser::BodyMode;
        Mode mode = Mode::drop;
        uint64_t limit = opts_.maxBodyBytes;
        if (admitted) {
            mode = route->sink ? Mode::sink : Mode::keep;
            if (!route->sink) limit = opts_.maxJsonBodyBytes;
            if (route->maxBodyBytes > 0) limit = std::min(limit, route->maxBodyBytes);
        }
        if (const auto length = parser_->DeclaredLength(); length && *length > limit) return answerError(413);
        if (mode == Mode::sink) {
            x.sink = route->sink(ctx_);
            if (!x.sink) mode = Mode::drop;
        }
        parser_->SetBody(mode, limit, x.sink.get());
        if (parser_->is_done()) return onRequest();

        const auto expect = x.req.find(bhttp::field::expect);
        const bool awaitsContinue = expect != x.req.end() && ascii::EqualFold(expect->value(), "100-continue");
        if (awaitsContinue && !admitted) {
            // The refusal is answered now; the body may still follow it, so the
            // connection ends after the answer.
            x.close = true;
            return onRequest();
        }
        stage_ = Stage::body;
        const auto now = SteadyClock::now();
        deadline_ = now + opts_.bodyIdleTimeout;
        bodyRate_.Start(now);
        bodyRate_.Add(buffer_.size());  // what came with the head
        if (awaitsContinue) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                             [self = shared_from_this()](beast::error_code wec, size_t) {
                                 if (wec) return self->closeNow();
                                 self->advance();
                             });
            return;
        }
        advance();
    }

    bool admits(const Route& route) {
        try {
            return route.admit(ctx_);
        } catch (...) {
            return false;  // the chain meets the same fault and answers it
        }
    }

    // --- the request stage ---
    // The body is complete: the chain runs, inline or on the pool (under a lease).
    void onRequest();

    static bool splitTarget(Exchange& x) {
        std::string_view t = x.req.target();
        if (t == "*") {
            x.rawPath = t;
            x.path = "*";
            return true;
        }
        // Absolute form ("http://host/path"): keep the path.
        if (!t.empty() && t.front() != '/') {
            const size_t scheme = t.find("://");
            if (scheme == std::string_view::npos) return false;
            const size_t slash = t.find('/', scheme + 3);
            t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
        }
        const size_t q = t.find('?');
        x.rawPath = t.substr(0, q);
        x.rawQuery = q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
        return url::UnescapeInto(x.path, x.rawPath, false);
    }

    // Runs the chain; the request's body (kept or streamed) ends with it.
    void runChain() {
        try {
            ctx_.Next();
        } catch (...) {
            // The recovery middleware normally catches; this guards chains without it.
            if (!ctx_.Written()) ctx_.Write(500, "", "");
        }
        Exchange& x = ctx_.X();
        x.sink.reset();
        std::string().swap(x.req.body());
    }

    // --- writing ---
    static void appendHeaderValue(std::string& out, std::string_view v) {
        // No control character may end a header line early.
        for (const char ch : v) out += (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') ? ' ' : ch;
    }

    // What follows the response head.
    enum class Tail { none, body, file };

    // Builds the head into head_, settles keep-alive, and moves a file answer to file_.
    Tail prepareResponse() {
        Exchange& x = ctx_.X();
        const bool keepAlive = x.req.keep_alive() && !x.close && !draining_.load(std::memory_order_relaxed);
        const int status = x.status >= 100 && x.status <= 999 ? x.status : 500;
        const bool noBody = status < 200 || status == 204 || status == 304;
        const bool head = x.req.method() == bhttp::verb::head;

        std::string& h = head_;
        h.clear();
        h += "HTTP/1.1 ";
        h += std::to_string(status);
        h += ' ';
        const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
        if (!reason.starts_with('<')) h += reason;
        h += "\r\n";
        bool hasDate = false;
        for (size_t i = 0; i < x.headers.Size(); ++i) {
            const auto& [name, value] = x.headers.At(i);
            // The connection owns framing.
            if (ascii::EqualFold(name, "Content-Length") || ascii::EqualFold(name, "Connection") || ascii::EqualFold(name, "Transfer-Encoding"))
                continue;
            hasDate = hasDate || ascii::EqualFold(name, "Date");
            appendHeaderValue(h, name);
            h += ": ";
            appendHeaderValue(h, value);
            h += "\r\n";
        }
        if (!hasDate) {
            h += "Date: ";
            h += HttpDateNow();
            h += "\r\n";
        }
        if (!noBody) {
            h += "Content-Length: ";
            h += std::to_string(x.file ? x.file->length : x.body.size());
            h += "\r\n";
        }
        if (!keepAlive && x.req.version() >= 11) h += "Connection: close\r\n";
        if (keepAlive && x.req.version() < 11) h += "Connection: keep-alive\r\n";
        h += "\r\n";

        keepAlive_ = keepAlive;
        if (noBody || head) {
            x.file.reset();
            return Tail::none;
        }
        if (x.file) {
            file_ = std::move(*x.file);
            x.file.reset();
            return Tail::file;
        }
        return Tail::body;
    }

    using Parts = std::array<net::const_buffer, 2>;
    Parts parts(Tail tail) {
        return {net::buffer(head_), tail == Tail::body ? net::buffer(ctx_.X().body) : net::const_buffer()};
    }

    // On the I/O thread.
    void writeResponse() { sendPrepared(prepareResponse()); }

    void sendPrepared(Tail tail) {
        if (tail != Tail::file) return send(parts(tail));
        net::async_write(socket_, net::buffer(head_), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->closeNow();
            self->streamFile();
        });
    }

    // On the worker that holds the lease. A kept-alive answer from memory is written here
    // without waiting and the next read starts here: the I/O thread wakes only when the
    // next request arrives. The rest (files, closing, a socket that takes only part of
    // the answer now, a failed write) goes back to the I/O thread.
    static void respondOnWorker(Lease lease);

    template <class Buffers>
    void send(const Buffers& buffers) {
        net::async_write(socket_, buffers, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->afterResponse(ec);
        });
    }

    // Large files go out in chunks, read with pread so no file offset is shared.
    void streamFile() {
        if (file_->length == 0) {
            file_.reset();
            return afterResponse({});
        }
        if (chunk_.empty()) chunk_.resize(64 * 1024);
        const size_t want = static_cast<size_t>(std::min<uint64_t>(file_->length, chunk_.size()));
        ssize_t n;
        do n = ::pread(file_->fd.Get(), chunk_.data(), want, static_cast<off_t>(file_->offset));
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            // A file that shrank cannot keep the promised length: end the connection.
            file_.reset();
            return closeNow();
        }
        file_->offset += static_cast<uint64_t>(n);
        file_->length -= static_cast<uint64_t>(n);
        net::async_write(socket_, net::buffer(chunk_.data(), static_cast<size_t>(n)),
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) {
                                 self->file_.reset();
                                 return self->closeNow();
                             }
                             self->streamFile();
                         });
    }

    void afterResponse(beast::error_code ec) {
        if (ec) return closeNow();
        if (!keepAlive_) return closeGracefully();
        readHead(shared_from_this());
    }

    // --- ending ---
    void answerError(int status) {
        bodyRate_.Stop();
        ctx_.X().sink.reset();
        const std::string_view text = errorAnswer(status);
        net::async_write(socket_, net::buffer(text.data(), text.size()),
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return self->closeNow();
                             self->closeGracefully();
                         });
    }

    // Half-closes and drains what the client still sends, so it reads our answer.
    void closeGracefully() {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return closeNow();
        drained_ = 0;
        chunk_.resize(16 * 1024);
        deadline_ = SteadyClock::now() + kDrainTime;
        drain();
    }

    void drain() {
        socket_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ >= kDrainBytes) return self->closeNow();
            self->drain();
        });
    }

    void closeNow() {
        beast::error_code ec;
        socket_.close(ec);
    }

    tcp::socket socket_;
    const Engine& engine_;
    const EngineOptions& opts_;
    WorkerPool& pool_;
    IoThread& home_;
    const std::atomic<bool>& draining_;
    const size_t maxBuffered_;
    bool awaitingHead_ = false;  // no byte of the next request has arrived yet
    SteadyClock::time_point deadline_ = kNoDeadline;
    BodyRate bodyRate_;  // the pace of the body being read; asked by the sweep
    bool leased_ = false;  // a worker holds the connection (Lease)
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    Stage stage_ = Stage::head;
    Engine::Dispatch dispatch_{};
    Context ctx_;
    std::string head_;
    bool keepAlive_ = false;
    std::optional<FileSpan> file_;
    std::string chunk_;
    size_t drained_ = 0;
};

// A connection while its request runs on the pool: the worker that holds the lease is the
// connection's only user (the I/O thread has nothing pending on it). Move-only; the lease
// ends in one of two ways: StartRead begins the next read from the worker, Return hands a
// step to the I/O thread. A lease dropped without either hands the connection back closed.
class Lease {
public:
    explicit Lease(std::shared_ptr<Connection> c) : c_(std::move(c)) {
        assert(c_->onHome() && !c_->leased_);
        c_->leased_ = true;
    }
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
        if (c_) std::move(*this).Return([](Connection& c) { c.closeNow(); });
    }

    Connection* operator->() const { return c_.get(); }
    Connection& operator*() const { return *c_; }

    // The next request's read, started here; the sweep waits meanwhile.
    void StartRead() && {
        Connection& c = *c_;
        const std::lock_guard arming(c.home_.deadlines.arming);
        c.readHead(std::move(c_));
    }

    // `step(Connection&)` runs next on the connection's I/O thread.
    template <class Step>
    void Return(Step step) && {
        Connection& c = *c_;
        c.leased_ = false;
        net::post(c.socket_.get_executor(), [self = std::move(c_), step = std::move(step)]() mutable { step(*self); });
    }

private:
    std::shared_ptr<Connection> c_;
};

void Connection::onRequest() {
    deadline_ = kNoDeadline;
    bodyRate_.Stop();
    Exchange& x = ctx_.X();
    if (parser_->SinkFailed()) x.close = true;  // the rest of the body was dropped
    else if (x.sink) static_cast<void>(x.sink->Finish());  // a failure stays with the sink
    if (dispatch_.runs == Engine::Runs::inline_) {
        runChain();
        return writeResponse();
    }
    if (dispatch_.runs == Engine::Runs::fiber) {
        return home_.fibers.Spawn([self = shared_from_this()] {
            self->runChain();
            self->writeResponse();
        });
    }
    pool_.Post([lease = Lease(shared_from_this())]() mutable {
        lease->runChain();
        respondOnWorker(std::move(lease));
    });
}

void Connection::respondOnWorker(Lease lease) {
    Connection& c = *lease;
    const Tail tail = c.prepareResponse();
    if (tail == Tail::file || !c.keepAlive_) {
        return std::move(lease).Return([tail](Connection& conn) { conn.sendPrepared(tail); });
    }
    beast::buffers_suffix<Parts> rest(c.parts(tail));
    beast::error_code ec;
    while (!ec && beast::buffer_bytes(rest) > 0) rest.consume(c.socket_.write_some(rest, ec));
    if (ec == net::error::would_block || ec == net::error::try_again) {
        return std::move(lease).Return([rest](Connection& conn) { conn.send(rest); });
    }
    if (ec) return std::move(lease).Return([](Connection& conn) { conn.closeNow(); });
    std::move(lease).StartRead();
}

void Deadlines::Add(Connection* c) {
    c->watchIndex = conns_.size();
    conns_.push_back(c);
}

void Deadlines::Remove(Connection* c) {
    const size_t i = c->watchIndex;
    if (i >= conns_.size() || conns_[i] != c) return;  // never added
    conns_[i] = conns_.back();
    conns_[i]->watchIndex = i;
    conns_.pop_back();
}

void Deadlines::CloseIdle() {
    const std::lock_guard lock(arming);
    for (size_t i = conns_.size(); i-- > 0;) conns_[i]->CloseIfIdle();
}

void Deadlines::Sweep(SteadyClock::time_point now) {
    // A worker holds the lock only while it starts one read; the next sweep comes soon.
    const std::unique_lock lock(arming, std::try_to_lock);
    if (!lock) return;
    for (Connection* c : conns_) c->CheckDeadline(now);
}

}  // namespace

void WriteLogLines(std::string_view lines) {
    LineBatch* b = tBatch;
    if (!b) return console::WriteOut(lines);
    if (b->buf.size() + lines.size() > LineBatch::kMaxBytes) b->Flush();
    b->buf += lines;
    if (!b->flushPosted) {
        b->flushPosted = true;
        net::post(*b->io, [b] { b->Flush(); });
    }
}

struct Engine::Server {
    explicit Server(const Engine& e)
        : engine(e), pool(static_cast<size_t>(std::max(1, e.Options().workers))) {
        const int n = std::max(1, e.Options().ioThreads);
        for (int i = 0; i < n; ++i) {
            // One thread per context: a connection's handlers never run concurrently.
            ios.push_back(std::make_unique<IoThread>());
            guards.emplace_back(net::make_work_guard(ios.back()->io));
        }
        acceptor.emplace(ios.front()->io);
        backoff.emplace(ios.front()->io);
    }

    static bool outOfDescriptors(beast::error_code ec) {
        return ec == net::error::no_descriptors ||
               ec == beast::error_code(ENFILE, boost::system::system_category()) ||
               ec == net::error::no_buffer_space || ec == net::error::no_memory;
    }
    static constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

    ~Server() {
        StopAll();
        for (auto& t : threads)
            if (t.joinable()) t.join();
        pool.Join();
    }

    Result<uint16_t> Listen(uint16_t port) {
        const std::string& host = engine.Options().host;
        const std::string where = listenAddress(host, port);
        beast::error_code ec;
        auto& a = *acceptor;
        tcp::endpoint ep;
        if (host.empty()) {
            // Dual stack where the host has IPv6; IPv4 only otherwise.
            a.open(tcp::v6(), ec);
            if (!ec) a.set_option(net::ip::v6_only(false), ec);
            ep = tcp::endpoint(tcp::v6(), port);
            if (ec) {
                if (a.is_open()) a.close();
                ec = {};
                a.open(tcp::v4(), ec);
                ep = tcp::endpoint(tcp::v4(), port);
            }
        } else {
            auto address = resolveHost(host);
            if (!address) return Fail("listen tcp " + where + ": " + address.error().Text());
            ep = tcp::endpoint(*address, port);
            a.open(ep.protocol(), ec);
        }
        if (ec) return Fail("listen tcp " + where + ": socket: " + ec.message());
        a.set_option(net::socket_base::reuse_address(true), ec);
        a.bind(ep, ec);
        if (ec) {
            a.close();
            return Fail("listen tcp " + where + ": bind: " + ec.message());
        }
        a.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            a.close();
            return Fail("listen tcp " + where + ": listen: " + ec.message());
        }
        return a.local_endpoint().port();
    }

    // An address as written, else the first address the name resolves to (at start only).
    Result<net::ip::address> resolveHost(const std::string& host) {
        beast::error_code ec;
        const auto literal = net::ip::make_address(host, ec);
        if (!ec) return literal;
        tcp::resolver resolver(ios.front()->io);
        const auto found = resolver.resolve(host, "", ec);
        if (ec || found.empty()) return Fail("lookup " + host + ": " + (ec ? ec.message() : "no address"));
        return found.begin()->endpoint().address();
    }

    void Accept() {
        if (!acceptor->is_open()) return;
        IoThread& target = packTarget();
        acceptor->async_accept(target.io, [this, &target](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
            if (outOfDescriptors(ec)) {
                // The client stays queued and every retry would fail at once: wait until
                // some connection has ended instead of spinning.
                backoff->expires_after(kAcceptBackoff);
                backoff->async_wait([this](beast::error_code wec) {
                    if (!wec) Accept();
                });
                return;
            }
            if (!ec) {
                target.live.fetch_add(1, std::memory_order_relaxed);
                auto conn = std::make_shared<Connection>(std::move(socket), engine, pool, target, draining);
                // Moved, not copied: a connection must end on its own thread, and a copy
                // left here would be the last one if the connection ended at once.
                net::post(target.io, [conn = std::move(conn)] { conn->Start(); });
            }
            Accept();
        });
    }

    // Where the next connection goes: the first thread with room, so that under light load
    // few threads share the work and each wake-up of a thread serves several connections
    // (a thread that sleeps between every event costs more than the event); past that, the
    // least loaded. Handlers wait in fibers, so a shared thread delays nobody's database call.
    // Twelve: measured on 15 cores, enough for a thread to batch its wake-ups while 64
    // kept-alive clients of small files still spread over six threads.
    static constexpr int kPackConnections = 12;
    IoThread& packTarget() {
        IoThread* least = ios.front().get();
        for (auto& t : ios) {
            const int n = t->live.load(std::memory_order_relaxed);
            if (n < kPackConnections) return *t;
            if (n < least->live.load(std::memory_order_relaxed)) least = t.get();
        }
        return *least;
    }

    void Serve() {
        Accept();
        for (size_t i = 1; i < ios.size(); ++i) threads.emplace_back([t = ios[i].get()] { t->Run(); });
        ios.front()->Run();
        for (auto& t : threads)
            if (t.joinable()) t.join();
        threads.clear();
    }

    void Drain() {
        if (draining.exchange(true)) return;
        net::post(ios.front()->io, [this] {
            beast::error_code ec;
            acceptor->close(ec);
            backoff->cancel();
        });
        for (auto& t : ios) net::post(t->io, [t = t.get()] { t->deadlines.CloseIdle(); });
    }

    void StopAll() {
        if (stopped.exchange(true)) return;
        net::post(ios.front()->io, [this] {
            beast::error_code ec;
            acceptor->close(ec);
            backoff->cancel();
        });
        for (auto& g : guards) g.reset();
        for (auto& t : ios) t->io.stop();
    }

    const Engine& engine;
    WorkerPool pool;
    std::vector<std::unique_ptr<IoThread>> ios;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> backoff;  // pauses accepting at the descriptor limit
    std::vector<std::thread> threads;
    std::atomic<bool> stopped{false};
    std::atomic<bool> draining{false};
};

Engine::Engine(EngineOptions options) : options_(std::move(options)) {
    if (options_.ioThreads <= 0 || options_.workers <= 0) {
        const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        if (options_.ioThreads <= 0) options_.ioThreads = cores;
        if (options_.workers <= 0) options_.workers = 4 * cores;
    }
    rebuildEngineChains();
    server_ = std::make_unique<Server>(*this);
}

Engine::~Engine() = default;

Result<uint16_t> Engine::Listen(uint16_t port) { return server_->Listen(port); }

void Engine::Serve() { server_->Serve(); }

void Engine::Stop() { server_->StopAll(); }

void Engine::Drain() { server_->Drain(); }

size_t Engine::QueuedRequests() const { return server_->pool.Queued(); }

void Engine::Offload(std::move_only_function<void()> task) const { server_->pool.Post(std::move(task)); }

void Engine::Run(int port) {
    auto bound = port < 0 || port > 65535
                     ? Result<uint16_t>(Fail(fmt::format("listen tcp {}:{}: address {}: invalid port",
                                                         options_.host, port, port)))
                     : Listen(static_cast<uint16_t>(port));
    if (!bound) {
        if (options_.verbose) console::Println("[WREN-debug] [ERROR]", bound.error().Text());
        return;
    }
    if (options_.verbose) {
        console::Printf("[WREN-debug] Listening and serving HTTP on {}\n", listenAddress(options_.host, *bound));
    }
    // Said in every mode: where the service can be reached.
    console::Println(options_.host.empty()
                         ? fmt::format("[WREN] serving HTTP on every interface, port {}", *bound)
                         : fmt::format("[WREN] serving HTTP on http://{}", listenAddress(options_.host, *bound)));
    Serve();
}

}  // namespace wren::http
