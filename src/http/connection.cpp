// A connection of the engine and its lease. A connection reads one request head under
// the header time-out, then its body (Beast's parser with its limits), routes it, runs the
// chain, writes the response (our own serialisation: one gathered write) and reads the
// next request. Limits and time-outs belong to the connection; handlers know nothing of
// sockets.
//
// Who runs what. Each I/O thread runs its own io_context, so a connection's steps never
// run concurrently and need no strand. Reading, parsing, routing and the head check are
// always on the connection's I/O thread; the chain then runs in one of three ways, as the
// engine resolves the route:
//   inline: on the I/O thread, straight after the body (routes not offloaded: they never
//           wait, and every answer of the engine's own);
//   fiber:  offloaded routes while the engine runs them in fibers: a fiber of the same
//           I/O thread, so a wait suspends the fiber, not the thread;
//   pool:   routes that may block (every offloaded one without fibers) run on a worker,
//           under a Lease: while it holds the lease the worker is the
//           connection's only user; it writes a kept-alive answer from memory itself and
//           starts the next read, and hands every other step back to the I/O thread.
// Only two may start a read: the I/O thread, and the worker holding the lease. The
// arming lock exists for the second: the I/O thread's once-a-second sweep may close a
// socket past its deadline, and must not do so while a worker is still arming that
// socket's next read (the sweep skips its turn instead of waiting). A connection is
// only ever released on its own I/O thread.
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "fiber/wait.hpp"
#include "http/body_rate.hpp"
#include "http/engine.hpp"
#include "http/exchange.hpp"
#include "http/framing.hpp"
#include "http/httpdate.hpp"
#include "http/response_head.hpp"
#include "http/server_internal.hpp"
#include "http/url.hpp"
#include "http/worker_pool.hpp"
#include "util/ascii.hpp"

namespace wren::http {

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

std::string ipText(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    return addr.to_string();
}

// What a connection reads at a time, and the most it holds unparsed (a head, or a chunk
// line or trailer that has not ended).
constexpr size_t kReadChunk = internal::IoThread::kReadBytes;

}  // namespace

namespace internal {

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
        assert(ThisIoThread() == &home_ && !leased_);
        home_.deadlines.Remove(this);
        if (home_.live.fetch_sub(1, std::memory_order_relaxed) == 1) home_.busy.store(false, std::memory_order_relaxed);
        if (!moved_) ++home_.closedSinceTrim;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs on the connection's own I/O thread. `proxied`: the client a PROXY header named
    // before the connection moved here from another thread (the header is read once).
    void Start(std::optional<std::string> proxied = std::nullopt) {
        home_.Watch(this);
        beast::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        const auto peer = socket_.remote_endpoint(ec);
        Exchange& x = ctx_.X();
        x.peerIp = ec ? std::string() : ipText(peer);
        x.trusted = opts_.trustedProxies.get();
        // Only a trusted peer may open with a PROXY header; anyone else's is a bad request.
        proxyPending_ = !proxied && x.trusted && x.trusted->Contains(x.peerIp);
        if (proxied) x.proxiedIp = std::move(*proxied);
        // Workers write answers with write_some and must never wait on the socket.
        socket_.non_blocking(true, ec);
        if (ec) return closeNow();
        readHead(shared_from_this());
    }

    void CheckDeadline(SteadyClock::time_point now) {
        if (now < deadline_ && !bodyRate_.TooSlow(now)) {
            if (awaitingHead_) releaseBuffers();
            return;
        }
        deadline_ = kNoDeadline;
        bodyRate_.Stop();
        closeNow();  // the pending read ends with an error and the connection goes
    }

    // While draining: a connection waiting for the first byte of its next request ends.
    // Bytes the kernel holds that it has not read yet begin a request: it is not idle.
    // On the I/O thread, under `arming`.
    void CloseIfIdle() {
        if (!awaitingHead_) return;
        beast::error_code ec;
        if (socket_.available(ec) == 0 || ec) closeNow();
    }

    size_t watchIndex = 0;  // position in Deadlines

private:
    friend class Lease;

    bool onHome() const { return ThisIoThread() == &home_; }

    // --- reading: the head, then the body the route asked for ---
    enum class Stage { head, body };

    // A new request. On the I/O thread, or on a worker through its lease (under `arming`);
    // parsing always happens on the I/O thread, and `self` goes with the read, so the
    // connection is only ever released there.
    void readHead(std::shared_ptr<Connection> self) {
        assert(onHome() || leased_);
        leased_ = false;
        // The stop closes a connection between requests, unless the next one has begun to
        // arrive: that one was sent before the stop and is answered (with Connection: close).
        if (draining_.load(std::memory_order_relaxed) && unparsed_.empty()) {
            beast::error_code ec;
            if (socket_.available(ec) == 0 || ec)
                return net::post(socket_.get_executor(), [self = std::move(self)] { self->closeNow(); });
        }
        Exchange& x = ctx_.X();
        x.req = {};
        parser_.emplace(x.req, opts_.maxHeaderBytes);
        stage_ = Stage::head;
        deadline_ = SteadyClock::now() + opts_.headerTimeout;
        awaitingHead_ = unparsed_.empty();
        // A pipelined next request may already be here.
        if (!unparsed_.empty()) return net::post(socket_.get_executor(), [self = std::move(self)] { self->advance(); });
        if (onHome() && home_.busy.load(std::memory_order_relaxed)) {
            if (IoThread* to = home_.Lighter()) return moveTo(*to, std::move(self));
        }
        readMore(std::move(self));
    }

    // Between requests, with nothing received: the connection goes on as a new one of a
    // thread that is not busy. A duplicate of the descriptor carries it over; closing our
    // socket takes it off this thread's reactor. On the I/O thread.
    void moveTo(IoThread& to, std::shared_ptr<Connection> self) {
        beast::error_code ec;
        const auto protocol = socket_.local_endpoint(ec).protocol();
        UniqueFd fd(ec ? -1 : ::dup(socket_.native_handle()));
        if (!fd) return readMore(std::move(self));  // it stays
        moved_ = true;
        socket_.close(ec);
        to.live.fetch_add(1, std::memory_order_relaxed);
        net::post(
            to.io, [fd = std::move(fd), protocol, &engine = engine_, &pool = pool_, &to, &draining = draining_,
                    proxied = proxyPending_ ? std::nullopt : std::optional<std::string>(ctx_.X().proxiedIp)]() mutable {
                tcp::socket socket(to.io);
                beast::error_code aec;
                socket.assign(protocol, fd.Get(), aec);
                if (aec) return static_cast<void>(to.live.fetch_sub(1, std::memory_order_relaxed));
                static_cast<void>(fd.Release());  // the socket owns it now
                std::make_shared<Connection>(std::move(socket), engine, pool, to, draining)->Start(std::move(proxied));
            });
    }

    // Waits until the socket is readable, then reads into the I/O thread's buffer: a
    // connection that waits holds no read buffer of its own. (A read started here would
    // land in its buffer whenever the reactor performs it, before its handler runs: the
    // thread's buffer cannot be lent to that.)
    void readMore(std::shared_ptr<Connection> self) {
        keepUnparsed();
        // A sink still writing out what it was given holds the body back until it calls.
        if (stage_ == Stage::body && ctx_.X().sink && !ctx_.X().sink->Ready([self]() mutable {
                Connection& c = *self;
                net::post(c.socket_.get_executor(),
                          [self = std::move(self)]() mutable { self->readMore(std::move(self)); });
            }))
            return;
        socket_.async_wait(tcp::socket::wait_read, [self = std::move(self)](beast::error_code ec) {
            if (ec) return self->closeNow();
            self->onReadable();
        });
    }

    // On the I/O thread.
    void onReadable() {
        assert(onHome());
        if (!home_.readBuf) home_.readBuf = std::make_unique_for_overwrite<char[]>(kReadChunk);
        char* const buf = home_.readBuf.get();
        const size_t room = std::min(kReadChunk, maxBuffered_ - unparsed_.size());
        beast::error_code ec;
        const size_t n = socket_.read_some(net::buffer(buf, room), ec);
        if (ec == net::error::would_block || ec == net::error::try_again) return readMore(shared_from_this());
        // A clean close, a time-out, a reset or a message cut short: nothing to answer.
        if (ec) return closeNow();
        awaitingHead_ = false;
        if (stage_ == Stage::body) {
            deadline_ = SteadyClock::now() + opts_.bodyIdleTimeout;
            bodyRate_.Add(n);
        }
        if (unparsed_.empty()) {
            unparsed_ = {buf, n};
            unparsedOwn_ = false;
        } else {
            // A head, chunk line or trailer still cut short: parse it whole from our own.
            own_.erase(0, static_cast<size_t>(unparsed_.data() - own_.data()));
            own_.append(buf, n);
            unparsed_ = own_;
        }
        advance();
    }

    // Before the connection waits or hands its request on, what is left unparsed of the
    // thread's buffer moves into its own (a pipelined request, a partial head); the
    // thread's buffer then serves its other connections.
    void keepUnparsed() {
        if (unparsed_.empty()) {
            unparsed_ = {};
            if (!own_.empty() || own_.capacity() > std::string().capacity()) std::string().swap(own_);
        } else if (!unparsedOwn_) {
            own_.assign(unparsed_);
            unparsed_ = own_;
            unparsedOwn_ = true;
        }
    }

    // While the connection waits idle for a request: gives back what it keeps from request
    // to request for speed (response head, file chunk, the exchange's buffers). On the I/O
    // thread, from the sweep.
    void releaseBuffers() {
        std::string().swap(head_);
        std::string().swap(chunk_);
        ctx_.ReleaseBuffers();
    }

    // A trusted peer's connection may begin with a PROXY header naming the client: taken
    // off before the first request is parsed. False when the connection is done with.
    bool takeProxyHeader() {
        const ProxyHeader h = ParseProxyV2(unparsed_);
        switch (h.outcome) {
            case ProxyHeader::Outcome::NeedMore:
                if (unparsed_.size() >= maxBuffered_) {
                    answerError(400);
                    return false;
                }
                readMore(shared_from_this());
                return false;
            case ProxyHeader::Outcome::Bad: answerError(400); return false;
            case ProxyHeader::Outcome::Done:
                unparsed_.remove_prefix(h.length);
                ctx_.X().proxiedIp = h.source;
                break;
            case ProxyHeader::Outcome::None: break;
        }
        proxyPending_ = false;
        return true;
    }

    // Parses what has arrived and moves the request on.
    void advance() {
        if (proxyPending_) {
            if (unparsed_.empty()) return readMore(shared_from_this());
            if (!takeProxyHeader()) return;
        }
        for (;;) {
            if (stage_ == Stage::body && parser_->is_done()) return onRequest();
            if (unparsed_.empty()) return readMore(shared_from_this());
            beast::error_code ec;
            const size_t used = parser_->Feed(unparsed_, ec);
            unparsed_.remove_prefix(used);
            if (ec == bhttp::error::need_more) {
                if (unparsed_.size() >= maxBuffered_) return answerError(431);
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
        home_.NoteRequest();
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
        bodyRate_.Add(unparsed_.size());  // what came with the head
        if (awaitsContinue) {
            keepUnparsed();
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
            x.path.assign(1, '*');  // not = "*": g++ 12 warns of an overlap that cannot happen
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
    // What follows the response head.
    enum class Tail { none, body, file };

    // Builds the head into head_, settles keep-alive, and moves a file answer to file_.
    Tail prepareResponse() {
        Exchange& x = ctx_.X();
        const bool keepAlive = x.req.keep_alive() && !x.close && !draining_.load(std::memory_order_relaxed);
        const bool withBody = WriteResponseHead(
            head_, {x.status, x.headers, x.file ? x.file->length : x.body.size(), keepAlive, x.req.version(),
                    x.req.method() == bhttp::verb::head, HttpDateNow()});

        keepAlive_ = keepAlive;
        if (!withBody) {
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
    void writeResponse() {
        Exchange& x = ctx_.X();
        if (x.streamed) {
            // Not ended (a write failed, or the handler could not finish): no last chunk,
            // so the client sees the answer incomplete.
            if (!streamEnded_ || x.close) return closeNow();
            return afterResponse({});
        }
        sendPrepared(prepareResponse());
    }

    // --- an answer written as it is made (ResponseStream), from the chain's fiber ---
    class Streamer final : public ResponseStream {
    public:
        explicit Streamer(Connection& c) : c_(c) {}
        Status Write(std::string_view bytes) override { return c_.streamChunk(bytes, false); }
        Status End(std::string_view bytes) override { return c_.streamChunk(bytes, true); }

    private:
        Connection& c_;
    };

    // Owned by the write's handler as much as by the waiting fiber, which may stop first.
    struct StreamWrite {
        std::string bytes;
        beast::error_code ec;
        bool done = false;
        fiber::Wait* waiter = nullptr;
    };

    Status streamChunk(std::string_view bytes, bool last) {
        Exchange& x = ctx_.X();
        fiber::Fiber* f = fiber::Fiber::Current();
        if (streamFailed_ || streamEnded_) return Fail("http: the answer's stream was cut or ended");
        if (!f) return Fail("http: an answer is streamed from its chain's fiber only");
        auto w = std::make_shared<StreamWrite>();
        if (!x.streamed) {
            x.streamed = true;
            keepAlive_ = x.req.keep_alive() && !x.close && !draining_.load(std::memory_order_relaxed);
            const bool withBody = WriteResponseHead(
                w->bytes, {x.status, x.headers, 0, keepAlive_, x.req.version(), false, HttpDateNow(), true});
            if (!withBody) {
                streamFailed_ = true;
                return Fail("http: a status without a body cannot be streamed");
            }
        }
        if (!bytes.empty()) {
            char size[24];
            const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
            w->bytes.append(size, static_cast<size_t>(n)).append(bytes).append("\r\n");
        }
        if (last) w->bytes.append("0\r\n\r\n");
        if (w->bytes.empty()) return {};
        fiber::Wait wait(*f);
        w->waiter = &wait;
        // A client that stops reading is closed by the sweep, which ends the write.
        deadline_ = SteadyClock::now() + opts_.bodyIdleTimeout;
        net::async_write(socket_, net::buffer(w->bytes), [w, self = shared_from_this()](beast::error_code ec, size_t) {
            w->ec = ec;
            w->done = true;
            if (w->waiter) w->waiter->Wake();
        });
        const fiber::Wait::End end = wait.Until([&w] { return w->done; });
        w->waiter = nullptr;
        deadline_ = kNoDeadline;
        if (end == fiber::Wait::End::Woken && !w->ec) {
            streamEnded_ = last;
            return {};
        }
        streamFailed_ = true;
        beast::error_code ignored;
        if (!w->done) socket_.cancel(ignored);
        return Fail("http: the client took no more of the answer");
    }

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
        net::async_write(socket_, buffers,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->afterResponse(ec); });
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
        unparsed_ = {};
        keepUnparsed();
        bodyRate_.Stop();
        ctx_.X().sink.reset();
        const std::string_view text = errorAnswer(status);
        if (const std::string* lines = refusalLines()) {
            // After the status line: the header lines of the path's own answers.
            const size_t eol = text.find("\r\n") + 2;
            auto withLines = std::make_shared<std::string>(std::string(text.substr(0, eol)) + *lines +
                                                           std::string(text.substr(eol)));
            net::async_write(socket_, net::buffer(*withLines),
                             [self = shared_from_this(), withLines](beast::error_code ec, size_t) {
                                 if (ec) return self->closeNow();
                                 self->closeGracefully();
                             });
            return;
        }
        net::async_write(socket_, net::buffer(text.data(), text.size()),
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return self->closeNow();
                             self->closeGracefully();
                         });
    }

    // The lines EngineOptions::refusalHeaders gives the target of a head that was read.
    const std::string* refusalLines() {
        if (opts_.refusalHeaders.empty() || !parser_ || !parser_->is_header_done()) return nullptr;
        std::string_view t = ctx_.X().req.target();
        t = t.substr(0, t.find('?'));
        for (const auto& r : opts_.refusalHeaders) {
            if (t.starts_with(r.prefix) && (t.size() == r.prefix.size() || t[r.prefix.size()] == '/')) return &r.lines;
        }
        return nullptr;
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
    bool moved_ = false;         // handed to another thread (moveTo): not a close
    bool proxyPending_ = false;  // a PROXY header may still open the connection (a trusted peer)
    SteadyClock::time_point deadline_ = kNoDeadline;
    BodyRate bodyRate_;    // the pace of the body being read; asked by the sweep
    bool leased_ = false;  // a worker holds the connection (Lease)
    // Received and not parsed yet: in the I/O thread's buffer while a read's handler runs
    // (unparsedOwn_ false), else in own_.
    std::string_view unparsed_;
    std::string own_;
    bool unparsedOwn_ = false;
    std::optional<RequestParser> parser_;
    Stage stage_ = Stage::head;
    Engine::Dispatch dispatch_{};
    Context ctx_;
    std::string head_;
    bool keepAlive_ = false;
    std::optional<FileSpan> file_;
    std::string chunk_;
    size_t drained_ = 0;
    Streamer streamer_{*this};
    bool streamFailed_ = false;  // a streamed answer was cut: the connection ends after the chain
    bool streamEnded_ = false;   // its last chunk went out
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
    keepUnparsed();  // the chain may wait, and the thread's buffer serves others meanwhile
    deadline_ = kNoDeadline;
    bodyRate_.Stop();
    Exchange& x = ctx_.X();
    if (parser_->SinkFailed()) x.close = true;             // the rest of the body was dropped
    else if (x.sink) static_cast<void>(x.sink->Finish());  // a failure stays with the sink
    if (dispatch_.runs == Engine::Runs::inline_) {
        runChain();
        return writeResponse();
    }
    if (dispatch_.runs == Engine::Runs::fiber) {
        // Chunks need HTTP/1.1; a HEAD's answer has no body to stream.
        streamFailed_ = false;
        streamEnded_ = false;
        if (x.req.version() >= 11 && x.req.method() == bhttp::verb::get) x.stream = &streamer_;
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

void Open(tcp::socket socket, const Engine& engine, WorkerPool& pool, IoThread& home,
          const std::atomic<bool>& draining) {
    // Made on its own thread, so its memory comes from that thread's heap arena, not from
    // the accepting thread's among the sockets' long-lived reactor records: freed with the
    // other connections of a burst, it leaves whole pages that a trim can give back.
    net::post(home.io, [socket = std::move(socket), &engine, &pool, &home, &draining]() mutable {
        std::make_shared<Connection>(std::move(socket), engine, pool, home, draining)->Start();
    });
}

}  // namespace internal
}  // namespace wren::http
