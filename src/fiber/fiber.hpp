#pragma once
// Stackful fibers on an I/O thread. A request's handler runs in a fiber on the thread that
// read the request; code deep inside it (the database driver's socket calls) suspends the
// fiber instead of blocking the thread, and the thread serves other connections meanwhile.
//
// A Scheduler belongs to one thread and one io_context and is used only there. Fibers are
// kept and reused (each with its stack), so starting a handler allocates nothing once warm.
// A fiber is resumed only from the thread's own stack (an Asio completion handler), never
// from inside another fiber: Waker::Wake posts in that case.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace wren::fiber {

class Fiber;
class Scheduler;

// A thread's resource kept by its scheduler (for example a free list of database
// clients); destroyed with the scheduler, while its io_context still exists.
struct Local {
    virtual ~Local() = default;
};

class Scheduler {
public:
    using Task = std::move_only_function<void()>;

    // Stack of each fiber: the driver and our handlers need a few tens of KiB; only the
    // pages a fiber touches are ever backed by memory.
    static constexpr size_t kStackBytes = 256 * 1024;
    // Idle fibers kept for reuse; more are ended when they finish.
    static constexpr size_t kKeepIdle = 64;

    explicit Scheduler(boost::asio::io_context& io);
    // Ends every fiber: a suspended one is resumed with its wait refused (and every later
    // one), so its task runs to its end. Then the thread's locals go, newest first.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Runs `task` in a fiber now, until it ends or first suspends. From the thread's own
    // stack only.
    void Spawn(Task task);

    boost::asio::io_context& Io() const { return io_; }
    // Fibers running a task now (suspended or not).
    size_t Busy() const { return busy_; }

    // The resource kept under `key`, made by `make()` (a std::unique_ptr<T>) on first use.
    template <class T, class Make>
    T& Get(const void* key, Make&& make) {
        for (auto& [k, v] : locals_)
            if (k == key) return static_cast<T&>(*v);
        locals_.emplace_back(key, std::forward<Make>(make)());
        return static_cast<T&>(*locals_.back().second);
    }

private:
    friend class Fiber;
    Fiber* takeIdle();
    void finished(Fiber* f);

    boost::asio::io_context& io_;
    bool stopping_ = false;
    size_t busy_ = 0;
    std::vector<std::unique_ptr<Fiber>> all_;
    std::vector<Fiber*> idle_;
    std::vector<std::pair<const void*, std::unique_ptr<Local>>> locals_;
};

// Resumes one suspension of one fiber; stale after that suspension has ended.
class Waker {
public:
    Waker() = default;
    // Runs the fiber from its suspension: at once from the thread's own stack, posted from
    // inside a fiber. Nothing happens when that suspension is over already.
    void Wake() const;
    // The suspension it resumes has not ended yet.
    bool Waiting() const;

private:
    friend class Fiber;
    Waker(Fiber* f, uint64_t turn) : fiber_(f), turn_(turn) {}
    Fiber* fiber_ = nullptr;
    uint64_t turn_ = 0;
};

class Fiber {
public:
    // The fiber running on the calling thread now; null on the thread's own stack.
    static Fiber* Current();

    // The mechanism under fiber::Wait (wait.hpp), through which code waits: what resumes
    // the coming suspension. Take it, start the operation that calls Wake(), then Suspend().
    Waker Prepare();
    // Suspends until the prepared Waker is woken or the scheduler stops; false then
    // (the operation may still be pending: give up on it).
    bool Suspend();
    Scheduler& Home() const { return *home_; }

    ~Fiber();

private:
    friend class Scheduler;
    friend class Waker;
    struct Context;
    explicit Fiber(Scheduler& home);
    void switchIn();   // from the thread's stack
    void switchOut();  // from inside
    void loop();

    Scheduler* home_;
    std::unique_ptr<Context> ctx_;
    Scheduler::Task task_;
    uint64_t turn_ = 0;  // counts suspensions, so a late Wake of an old one does nothing
    bool suspended_ = false;
    bool woken_ = false;
    bool exit_ = false;
};

// The faults tasks let out of their fibers since the start, each printed as it was caught.
// A task answers its own faults, so any counted here is a fault of the code.
uint64_t EscapedTaskFaults();

// Suspends the current fiber for `usec` microseconds; sleeps the thread outside fibers.
void SleepFor(int64_t usec);

}  // namespace wren::fiber
