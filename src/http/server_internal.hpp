#pragma once
// What the pieces of the engine's network side share: one I/O thread with its deadline
// list and console line batch, and the hand-over of an accepted socket to a connection.
// Only src/http/connection.cpp, listener.cpp and log_lines.cpp include it.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fiber/fiber.hpp"
#include "util/console.hpp"

namespace wren::http {

class Engine;
class WorkerPool;

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace internal {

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

    void Flush();
};
// The batch of the I/O thread running here; none elsewhere (lines go straight out). The
// thread-locals stay inside their own files, behind these calls: g++ 12's UBSan reports a
// null store through an extern thread_local in optimised builds.
void SetThisThreadBatch(LineBatch* batch);

struct IoThread;
// The I/O thread running on this thread (also while its context is destroyed).
const IoThread* ThisIoThread();
void SetThisIoThread(const IoThread* t);

// One I/O thread's context with its deadline list (destroyed after the context, whose
// pending handlers may still own connections).
struct IoThread {
    Deadlines deadlines;
    // The read buffer its connections share (made at the first read): each read lands
    // here, and only what a connection leaves unparsed moves into its own.
    static constexpr size_t kReadBytes = 64 * 1024;
    std::unique_ptr<char[]> readBuf;

    // Connections ended since the allocator last gave free memory back, and that count at
    // the previous sweep: a burst of closes that has ended (no close for a sweep) trims
    // the heap on the pool.
    size_t closedSinceTrim = 0;
    size_t closedAtSweep = 0;
    WorkerPool* pool = nullptr;

    // Busy: the thread ran for most of the wall time over its last span of requests (or
    // since the last sweep), on requests that are not cheap. A busy thread hands kept-alive
    // connections, between requests, to an idle thread, so a few clients packed on one
    // thread spread out when their work loads it; a thread of cheap requests or light load
    // keeps its connections and the batched wake-ups.
    std::atomic<bool> busy{false};
    uint32_t spanRequests = 0;
    SteadyClock::time_point spanStart{};
    std::chrono::nanoseconds spanCpu{};
    const std::vector<std::unique_ptr<IoThread>>* siblings = nullptr;  // every I/O thread

    // On the thread, for every request head.
    void NoteRequest() {
        if (++spanRequests >= kSpanRequests) MeasureSpan(SteadyClock::now());
    }
    static constexpr uint32_t kSpanRequests = 128;
    void MeasureSpan(SteadyClock::time_point now);
    // Where a connection of this busy thread may go: a thread without connections, if this
    // one has more than one; else none. (Handing on to any less loaded thread spread 64
    // clients over every thread and cost more per request than it gained, on 15 cores.)
    IoThread* Lighter() const;

    // Declared before the context, so it ends the context's destruction.
    struct HomeReset {
        ~HomeReset() { SetThisIoThread(nullptr); }
    } homeReset;
    net::io_context io{1};
    // The fibers of routed requests; ended before the context, whose sockets they use.
    fiber::Scheduler fibers{io};
    net::steady_timer sweep{io};
    bool sweeping = false;
    LineBatch batch{&io, {}, false};
    std::atomic<int> live{0};  // its connections; counted by the acceptor, which places them

    // Connections still owned by pending handlers are released here, as if on this thread.
    ~IoThread() { SetThisIoThread(this); }

    void Run();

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
            const auto now = SteadyClock::now();
            deadlines.Sweep(now);
            if (now - spanStart >= std::chrono::seconds(1)) MeasureSpan(now);
            const bool trimDue = TrimAfterBurst();
            if (!deadlines.Empty() || trimDue) StartSweeping();
        });
    }

    // After a burst of closes: trims the heap once no connection has ended for a sweep.
    // True while a trim is still due (the sweep goes on for it).
    bool TrimAfterBurst();
};

// Makes a connection of an accepted socket and starts it on `home`, its I/O thread.
void Open(tcp::socket socket, const Engine& engine, WorkerPool& pool, IoThread& home,
          const std::atomic<bool>& draining);

}  // namespace internal
}  // namespace wren::http
