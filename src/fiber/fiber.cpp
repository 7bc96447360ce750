#include "fiber/fiber.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>

#include <unistd.h>

#include "fiber/wait.hpp"
#include "util/console.hpp"

// The sanitizers must be told about every stack switch, or they take the fiber's frames
// for the thread's (false reports, or a crash on the first switch).
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define WREN_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define WREN_FIBER_TSAN 1
#endif

namespace wren::fiber {

namespace ctx = boost::context;

namespace {

std::atomic<uint64_t> escapedFaults{0};

void noteEscapedFault(std::exception_ptr e) {
    escapedFaults.fetch_add(1, std::memory_order_relaxed);
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        console::Println("fiber: a task let a fault out:", x.what());
    } catch (...) {
        console::Println("fiber: a task let a fault out: (not a std::exception)");
    }
}

}  // namespace

uint64_t EscapedTaskFaults() { return escapedFaults.load(std::memory_order_relaxed); }

namespace {
thread_local Fiber* tCurrent = nullptr;

// Records where the stack lies (the address sanitizer needs its bounds).
struct RecordedStack {
    ctx::protected_fixedsize_stack inner;
    ctx::stack_context* out;

    ctx::stack_context allocate() {
        ctx::stack_context sc = inner.allocate();
        *out = sc;
        return sc;
    }
    void deallocate(ctx::stack_context& sc) noexcept { inner.deallocate(sc); }
};
}  // namespace

struct Fiber::Context {
    ctx::fiber self;  // the fiber while it is not running
    ctx::fiber back;  // the thread's own stack while the fiber runs
    ctx::stack_context stack{};
#ifdef WREN_FIBER_ASAN
    const void* threadBottom = nullptr;
    size_t threadSize = 0;
#endif
#ifdef WREN_FIBER_TSAN
    void* tsanSelf = nullptr;
    void* tsanThread = nullptr;
#endif
};

Fiber* Fiber::Current() { return tCurrent; }

Fiber::Fiber(Scheduler& home) : home_(&home), ctx_(std::make_unique<Context>()) {}

Fiber::~Fiber() {
#ifdef WREN_FIBER_TSAN
    if (ctx_->tsanSelf) __tsan_destroy_fiber(ctx_->tsanSelf);
#endif
}

void Fiber::switchIn() {
    Context& c = *ctx_;
    if (!c.self) {
        // A new context on a fresh stack; it starts at the first resume.
        c.self = ctx::fiber(std::allocator_arg,
                            RecordedStack{ctx::protected_fixedsize_stack(Scheduler::kStackBytes), &c.stack},
                            [this](ctx::fiber&& back) {
                                Context& cc = *ctx_;
                                cc.back = std::move(back);
#ifdef WREN_FIBER_ASAN
                                __sanitizer_finish_switch_fiber(nullptr, &cc.threadBottom, &cc.threadSize);
#endif
                                loop();
#ifdef WREN_FIBER_ASAN
                                __sanitizer_start_switch_fiber(nullptr, cc.threadBottom, cc.threadSize);
#endif
#ifdef WREN_FIBER_TSAN
                                __tsan_switch_to_fiber(cc.tsanThread, 0);
#endif
                                return std::move(cc.back);
                            });
#ifdef WREN_FIBER_TSAN
        if (!c.tsanSelf) c.tsanSelf = __tsan_create_fiber(0);
#endif
    }
    Fiber* const outer = tCurrent;
    tCurrent = this;
#ifdef WREN_FIBER_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, static_cast<char*>(c.stack.sp) - c.stack.size, c.stack.size);
#endif
#ifdef WREN_FIBER_TSAN
    c.tsanThread = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(c.tsanSelf, 0);
#endif
    c.self = std::move(c.self).resume();
#ifdef WREN_FIBER_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    tCurrent = outer;
}

void Fiber::switchOut() {
    Context& c = *ctx_;
#ifdef WREN_FIBER_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, c.threadBottom, c.threadSize);
#endif
#ifdef WREN_FIBER_TSAN
    __tsan_switch_to_fiber(c.tsanThread, 0);
#endif
    c.back = std::move(c.back).resume();
#ifdef WREN_FIBER_ASAN
    __sanitizer_finish_switch_fiber(fake, &c.threadBottom, &c.threadSize);
#endif
}

void Fiber::loop() {
    for (;;) {
        if (task_) {
            try {
                task_();
            } catch (const ctx::detail::forced_unwind&) {
                throw;  // the context's own unwinding
            } catch (...) {
                // A task answers its own faults, so one that gets here is a fault of the
                // code; nothing may leave the fiber, and the fiber goes on serving.
                noteEscapedFault(std::current_exception());
            }
            task_ = nullptr;
            home_->finished(this);
        }
        if (exit_) return;
        switchOut();  // idle until the next task
    }
}

Waker Fiber::Prepare() {
    woken_ = false;
    return Waker(this, turn_);
}

bool Fiber::Suspend() {
    bool woken = woken_;
    if (!woken && !home_->stopping_) {
        suspended_ = true;
        while (!woken_ && !home_->stopping_) switchOut();
        suspended_ = false;
        woken = woken_;
    }
    woken_ = false;
    ++turn_;
    return woken;
}

bool Waker::Waiting() const { return fiber_ && fiber_->turn_ == turn_; }

void Waker::Wake() const {
    Fiber* const f = fiber_;
    if (!f || f->turn_ != turn_) return;  // that suspension is over
    Fiber* const running = Fiber::Current();
    if (running == f) {
        f->woken_ = true;  // done before the fiber suspended
        return;
    }
    if (running) {
        boost::asio::post(f->home_->Io(), [w = *this] { w.Wake(); });
        return;
    }
    f->woken_ = true;
    if (f->suspended_) f->switchIn();
}

Scheduler::Scheduler(boost::asio::io_context& io) : io_(io) {}

Scheduler::~Scheduler() {
    stopping_ = true;
    // Suspended fibers have their waits refused and run to their ends; idle ones end at once.
    for (auto& f : all_) {
        if (!f->ctx_->self) continue;
        f->exit_ = true;
        f->switchIn();
    }
    while (!locals_.empty()) locals_.pop_back();
}

Fiber* Scheduler::takeIdle() {
    if (!idle_.empty()) {
        Fiber* f = idle_.back();
        idle_.pop_back();
        return f;
    }
    // An ended fiber (beyond the idle limit) gets a fresh stack; its record stays here, as
    // a late Waker may still name it.
    for (auto& f : all_)
        if (!f->ctx_->self && !f->task_) {
            f->exit_ = false;
            return f.get();
        }
    all_.push_back(std::unique_ptr<Fiber>(new Fiber(*this)));
    return all_.back().get();
}

void Scheduler::finished(Fiber* f) {
    --busy_;
    if (stopping_ || idle_.size() >= kKeepIdle) {
        f->exit_ = true;
        return;
    }
    idle_.push_back(f);
}

void Scheduler::Spawn(Task task) {
    if (stopping_) return;  // the task is dropped with its captures
    if (Fiber::Current()) {
        // Fibers do not nest: the new one starts from the thread's own stack.
        boost::asio::post(io_, [this, t = std::move(task)]() mutable { Spawn(std::move(t)); });
        return;
    }
    Fiber* f = takeIdle();
    f->task_ = std::move(task);
    ++busy_;
    f->switchIn();
}

void SleepFor(int64_t usec) {
    if (usec <= 0) return;
    Fiber* f = Fiber::Current();
    if (!f) {
        timespec ts{static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
        while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        return;
    }
    // Nothing wakes it: it ends at the deadline, or at once when the scheduler stops.
    Wait(*f).Until(Wait::Clock::now() + std::chrono::microseconds(usec));
}

}  // namespace wren::fiber

// The MongoDB driver's single-threaded client waits between topology scans with usleep.
// In a fiber that wait suspends the fiber, so it never stalls the other connections of the
// I/O thread; elsewhere it sleeps as before. (The driver reaches libc's usleep through the
// dynamic linker, which finds this definition in the executable first: so does every other
// library of the process.) Called from C, so nothing may leave it; glibc declares it
// without noexcept, and clang refuses a definition that differs, so the catch stands in.
extern "C" int usleep(useconds_t usec) {
    try {
        wren::fiber::SleepFor(static_cast<int64_t>(usec));
    } catch (...) {
        std::terminate();
    }
    return 0;
}
