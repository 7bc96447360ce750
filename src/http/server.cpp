// The Asio/Beast side of the engine: acceptor, I/O threads, connections, the worker pool.
// A connection reads one request head under the header time-out, then its body, routes it,
// runs the chain (on the pool for routes that may block), writes the response and reads
// the next request. Limits and time-outs belong to the connection; handlers know nothing
// of sockets.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <atomic>
#include <thread>

#include "http/engine.hpp"
#include "http/exchange.hpp"
#include "http/file_body.hpp"
#include "http/httpdate.hpp"
#include "http/url.hpp"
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

std::string ipText(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    return addr.to_string();
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, const Engine& engine, net::thread_pool& pool)
        : stream_(std::move(socket)), engine_(engine), opts_(engine.Options()), pool_(pool) {}

    void Start() {
        beast::error_code ec;
        stream_.socket().set_option(tcp::no_delay(true), ec);
        const auto peer = stream_.socket().remote_endpoint(ec);
        ctx_.X().peerIp = ec ? std::string() : ipText(peer);
        readHead();
    }

private:
    // --- reading ---
    void readHead() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(std::min<uint64_t>(opts_.maxHeaderBytes, UINT32_MAX)));
        parser_->body_limit(opts_.maxBodyBytes);
        stream_.expires_after(opts_.headerTimeout);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
    }

    void onHead(beast::error_code ec) {
        if (ec) return onReadError(ec);
        // Handlers and responses keep no time limit; only a slow head is cut off.
        stream_.expires_never();
        const auto& req = parser_->get();
        if (req.version() == 11 && req.find(bhttp::field::host) == req.end()) return answerError(400);
        const auto expect = req.find(bhttp::field::expect);
        if (expect != req.end() && iequals(expect->value(), "100-continue") && !parser_->is_done()) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                             [self = shared_from_this()](beast::error_code wec, size_t) {
                                 if (wec) return self->closeNow();
                                 self->readBody();
                             });
            return;
        }
        readBody();
    }

    void readBody() {
        if (parser_->is_done()) return onRequest();
        bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->onReadError(ec);
            self->onRequest();
        });
    }

    void onReadError(beast::error_code ec) {
        if (ec == bhttp::error::header_limit) return answerError(431);
        if (ec == bhttp::error::body_limit) return answerError(413);
        // A clean close, a time-out, a reset or a message cut short: nothing to answer.
        const bool parseError = ec.category() == beast::error_code(bhttp::error::bad_method).category();
        if (!parseError || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return closeNow();
        answerError(400);
    }

    // --- the request stage ---
    void onRequest() {
        Exchange& x = ctx_.X();
        x.Reset();
        x.req = parser_->release();
        if (!splitTarget(x)) return answerError(400);
        const Engine::Dispatch d = engine_.Resolve(ctx_);
        ctx_.Begin(d.chain);
        if (!d.offload) {
            runChain();
            return writeResponse();
        }
        net::post(pool_, [self = shared_from_this()] {
            self->runChain();
            net::post(self->stream_.get_executor(), [self] { self->writeResponse(); });
        });
    }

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
        auto decoded = url::Unescape(x.rawPath, false);
        if (!decoded) return false;
        x.path = std::move(*decoded);
        return true;
    }

    void runChain() {
        try {
            ctx_.Next();
        } catch (...) {
            // The recovery middleware normally catches; this guards chains without it.
            if (!ctx_.Written()) ctx_.Write(500, "", "");
        }
    }

    // --- writing ---
    void writeResponse() {
        Exchange& x = ctx_.X();
        auto& res = x.res;
        const bool keepAlive = x.req.keep_alive() && !x.close;
        res.version(x.req.version());
        res.keep_alive(keepAlive);
        res.set(bhttp::field::date, HttpDateNow());
        const unsigned status = res.result_int();
        const bool noBody = status < 200 || status == 204 || status == 304;
        const bool head = x.req.method() == bhttp::verb::head;
        if (noBody) {
            res.body().clear();
            x.file.reset();
            res.erase(bhttp::field::content_length);
        } else {
            res.content_length(x.file ? x.file->length : res.body().size());
            // HEAD: the headers of the full answer, no body bytes.
            if (head) {
                res.body().clear();
                x.file.reset();
            }
        }
        auto done = [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
            self->fileRes_.reset();
            if (ec) return self->closeNow();
            if (!keepAlive) return self->closeGracefully();
            self->readHead();
        };
        if (x.file) {
            fileRes_.emplace(std::move(res.base()), std::move(*x.file));
            x.file.reset();
            bhttp::async_write(stream_, *fileRes_, std::move(done));
        } else {
            bhttp::async_write(stream_, res, std::move(done));
        }
    }

    // --- ending ---
    void answerError(int status) {
        const std::string_view text = errorAnswer(status);
        net::async_write(stream_, net::buffer(text.data(), text.size()),
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return self->closeNow();
                             self->closeGracefully();
                         });
    }

    // Half-closes and drains what the client still sends, so it reads our answer.
    void closeGracefully() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return closeNow();
        drained_ = 0;
        drainBuf_.resize(16 * 1024);
        stream_.expires_after(kDrainTime);
        drain();
    }

    void drain() {
        stream_.async_read_some(net::buffer(drainBuf_), [self = shared_from_this()](beast::error_code ec, size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ >= kDrainBytes) return self->closeNow();
            self->drain();
        });
    }

    void closeNow() {
        beast::error_code ec;
        stream_.socket().close(ec);
    }

    beast::tcp_stream stream_;
    const Engine& engine_;
    const EngineOptions& opts_;
    net::thread_pool& pool_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    Context ctx_;
    std::optional<bhttp::response<FileRangeBody>> fileRes_;
    std::string drainBuf_;
    size_t drained_ = 0;
};

}  // namespace

struct Engine::Server {
    explicit Server(const Engine& e)
        : engine(e), pool(static_cast<size_t>(std::max(1, e.Options().workers))) {
        const int n = std::max(1, e.Options().ioThreads);
        for (int i = 0; i < n; ++i) {
            // One thread per context: a connection's handlers never run concurrently.
            ios.push_back(std::make_unique<net::io_context>(1));
            guards.emplace_back(net::make_work_guard(*ios.back()));
        }
        acceptor.emplace(*ios.front());
    }

    ~Server() {
        StopAll();
        for (auto& t : threads)
            if (t.joinable()) t.join();
        pool.join();
    }

    Result<uint16_t> Listen(uint16_t port) {
        beast::error_code ec;
        auto& a = *acceptor;
        // Dual stack where the host has IPv6; IPv4 only otherwise.
        a.open(tcp::v6(), ec);
        if (!ec) a.set_option(net::ip::v6_only(false), ec);
        tcp::endpoint ep(tcp::v6(), port);
        if (ec) {
            if (a.is_open()) a.close();
            ec = {};
            a.open(tcp::v4(), ec);
            ep = tcp::endpoint(tcp::v4(), port);
        }
        if (ec) return Fail("listen tcp :" + std::to_string(port) + ": socket: " + ec.message());
        a.set_option(net::socket_base::reuse_address(true), ec);
        a.bind(ep, ec);
        if (ec) {
            a.close();
            return Fail("listen tcp :" + std::to_string(port) + ": bind: " + ec.message());
        }
        a.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            a.close();
            return Fail("listen tcp :" + std::to_string(port) + ": listen: " + ec.message());
        }
        return a.local_endpoint().port();
    }

    void Accept() {
        auto& target = *ios[next++ % ios.size()];
        acceptor->async_accept(target, [this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
            if (!ec) std::make_shared<Connection>(std::move(socket), engine, pool)->Start();
            Accept();
        });
    }

    void Serve() {
        Accept();
        for (size_t i = 1; i < ios.size(); ++i) threads.emplace_back([io = ios[i].get()] { io->run(); });
        ios.front()->run();
        for (auto& t : threads)
            if (t.joinable()) t.join();
        threads.clear();
    }

    void StopAll() {
        if (stopped.exchange(true)) return;
        net::post(*ios.front(), [this] {
            beast::error_code ec;
            acceptor->close(ec);
        });
        for (auto& g : guards) g.reset();
        for (auto& io : ios) io->stop();
    }

    const Engine& engine;
    net::thread_pool pool;
    std::vector<std::unique_ptr<net::io_context>> ios;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    std::optional<tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    size_t next = 0;
    std::atomic<bool> stopped{false};
};

Engine::Engine(EngineOptions options) : options_(std::move(options)) {
    if (options_.ioThreads <= 0 || options_.workers <= 0) {
        const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        if (options_.ioThreads <= 0) options_.ioThreads = cores;
        if (options_.workers <= 0) options_.workers = 4 * cores;
    }
    rebuildEngineChains();
}

Engine::~Engine() = default;

Result<uint16_t> Engine::Listen(uint16_t port) {
    if (!server_) server_ = std::make_unique<Server>(*this);
    return server_->Listen(port);
}

void Engine::Serve() {
    if (server_) server_->Serve();
}

void Engine::Stop() {
    if (server_) server_->StopAll();
}

void Engine::Run(int port) {
    auto bound = port < 0 || port > 65535
                     ? Result<uint16_t>(Fail(fmt::format("listen tcp :{}: address {}: invalid port", port, port)))
                     : Listen(static_cast<uint16_t>(port));
    if (!bound) {
        if (options_.verbose) console::Println("[WREN-debug] [ERROR]", bound.error().Text());
        return;
    }
    if (options_.verbose) console::Printf("[WREN-debug] Listening and serving HTTP on :{}\n", *bound);
    Serve();
}

}  // namespace wren::http
