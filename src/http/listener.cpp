// The engine's listening side: the acceptor, the I/O threads and which of them takes each
// new connection (packing), drain and stop, and the engine's own start-up.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <ctime>
#include <malloc.h>
#include <thread>

#include "http/engine.hpp"
#include "http/server_internal.hpp"
#include "http/worker_pool.hpp"
#include "util/console.hpp"

namespace wren::http {

namespace internal {

namespace {
thread_local const IoThread* tIoThread = nullptr;
}  // namespace

const IoThread* ThisIoThread() { return tIoThread; }
void SetThisIoThread(const IoThread* t) { tIoThread = t; }

void IoThread::Run() {
    console::GatherThisThread();
    SetThisThreadBatch(&batch);
    tIoThread = this;
    io.run();
    batch.Flush();
    SetThisThreadBatch(nullptr);
    tIoThread = nullptr;
}

// A thread is busy when it ran for this share of the wall time, on requests that cost at
// least this much each. Cheap requests (a small file, a refusal) keep a thread busy only
// because they come fast: spreading them makes every thread wake for each one, which
// costs more than it gains; heavy ones gain from more threads.
constexpr int64_t kBusyPercent = 75;
constexpr std::chrono::nanoseconds kHeavyRequest = std::chrono::microseconds(50);

void IoThread::MeasureSpan(SteadyClock::time_point now) {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    const auto cpu = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(now - spanStart);
    const auto ran = cpu - spanCpu;
    const bool heavy = spanRequests == 0 || ran >= kHeavyRequest * spanRequests;
    busy.store(heavy && ran.count() * 100 >= wall.count() * kBusyPercent, std::memory_order_relaxed);
    spanStart = now;
    spanCpu = cpu;
    spanRequests = 0;
}

IoThread* IoThread::Lighter() const {
    if (live.load(std::memory_order_relaxed) < 2) return nullptr;
    for (const auto& t : *siblings) {
        if (t.get() != this && t->live.load(std::memory_order_relaxed) == 0) return t.get();
    }
    return nullptr;
}

// Enough closes on one thread for their memory to be worth a trim (a few hundred KiB).
constexpr size_t kTrimAfterCloses = 256;

bool IoThread::TrimAfterBurst() {
    if (closedSinceTrim < kTrimAfterCloses) return false;
    if (closedSinceTrim != closedAtSweep) {
        closedAtSweep = closedSinceTrim;  // still closing: look again at the next sweep
        return true;
    }
    closedSinceTrim = closedAtSweep = 0;
    // glibc keeps freed small blocks in its arenas; trimming walks every arena (a few ms
    // for a large heap), so it runs on the pool, and one trim at a time serves every thread.
    static std::atomic<bool> trimming{false};
    if (pool && !trimming.exchange(true)) {
        pool->Post([] {
            ::malloc_trim(0);
            trimming.store(false);
        });
    }
    return false;
}

}  // namespace internal

namespace {

// "host:port" as the listen lines show it (":port" for every interface, IPv6 in brackets).
std::string listenAddress(const std::string& host, uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

using internal::IoThread;

struct Engine::Server {
    explicit Server(const Engine& e) : engine(e), pool(static_cast<size_t>(std::max(1, e.Options().workers))) {
        const int n = std::max(1, e.Options().ioThreads);
        for (int i = 0; i < n; ++i) {
            // One thread per context: a connection's handlers never run concurrently.
            ios.push_back(std::make_unique<IoThread>());
            ios.back()->pool = &pool;
            guards.emplace_back(net::make_work_guard(ios.back()->io));
        }
        for (auto& t : ios) t->siblings = &ios;
        acceptor.emplace(ios.front()->io);
        backoff.emplace(ios.front()->io);
    }

    static bool outOfDescriptors(beast::error_code ec) {
        return ec == net::error::no_descriptors || ec == beast::error_code(ENFILE, boost::system::system_category()) ||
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
                internal::Open(std::move(socket), engine, pool, target, draining);
            }
            Accept();
        });
    }

    // Where the next connection goes. Four to a thread on the first half of the threads,
    // then the least loaded of those up to twelve, then the first thread with room, past
    // that the least loaded: each wake-up of a thread serves several connections (a thread
    // that sleeps between every event costs more than the event), while enough threads
    // share the work to keep up with the clients. Measured on 15 cores beside nginx with
    // kept-alive clients of a small file and of the 404: 16 clients on four threads and 64
    // on eight give its throughput at less CPU per request; packing twelve to a thread
    // left 16 clients short of its throughput, and spreading them one to a thread cost
    // 1.2-1.6 times its CPU. Handlers wait in fibers, so a shared thread delays nobody's
    // database call; clients whose heavy requests keep a thread busy do not stay there: it
    // hands them on between requests (Lighter).
    static constexpr int kPackFew = 4;
    static constexpr int kPackConnections = 12;
    IoThread& packTarget() {
        auto live = [](const IoThread& t) { return t.live.load(std::memory_order_relaxed); };
        const size_t half = (ios.size() + 1) / 2;
        for (size_t i = 0; i < half; ++i)
            if (live(*ios[i]) < kPackFew) return *ios[i];
        IoThread* least = ios.front().get();
        for (size_t i = 0; i < half; ++i)
            if (live(*ios[i]) < live(*least)) least = ios[i].get();
        if (live(*least) < kPackConnections) return *least;
        for (auto& t : ios) {
            if (live(*t) < kPackConnections) return *t;
            if (live(*t) < live(*least)) least = t.get();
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

    // On the accepting thread, the only user of the acceptor and its back-off timer.
    void closeAcceptor(bool takeQueued = false) {
        net::post(ios.front()->io, [this, takeQueued] {
            beast::error_code ec;
            // Clients the kernel has already taken in may have sent a request; closing the
            // acceptor would reset them unanswered. Taken now, those with a request are
            // served and the others closed, as kept-alive connections are.
            if (takeQueued && acceptor->is_open()) {
                acceptor->non_blocking(true, ec);
                while (!ec) {
                    IoThread& target = packTarget();
                    tcp::socket socket = acceptor->accept(target.io, ec);
                    if (ec) break;
                    target.live.fetch_add(1, std::memory_order_relaxed);
                    internal::Open(std::move(socket), engine, pool, target, draining);
                }
            }
            acceptor->close(ec);
            backoff->cancel();
        });
    }

    void Drain() {
        if (draining.exchange(true)) return;
        closeAcceptor(true);
        for (auto& t : ios) net::post(t->io, [t = t.get()] { t->deadlines.CloseIdle(); });
    }

    void StopAll() {
        if (stopped.exchange(true)) return;
        closeAcceptor();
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

// The one place the thread counts get their defaults (the settings pass zeros through).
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
                     ? Result<uint16_t>(
                           Fail(fmt::format("listen tcp {}:{}: address {}: invalid port", options_.host, port, port)))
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
