#pragma once
// Work that runs beside the calling fiber, in a second fiber of the same thread, so that
// two waits (two database commands) overlap instead of following each other.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "fiber/fiber.hpp"
#include "fiber/wait.hpp"
#include "util/error.hpp"

namespace wren::fiber {

// The work returns a T or a Result<T>; either way its caller gets a Result<T> from Join,
// with the work's own error, the fault it threw, or the stop that ended the wait.
template <class T>
class Beside {
public:
    // In a fiber, `work` starts once the caller next suspends; elsewhere it runs in Join.
    // `work` owns what it uses: a caller whose scheduler stops gives up waiting first.
    template <class F>
    explicit Beside(F work) {
        Fiber* const f = Fiber::Current();
        if (!f) {
            inline_ = std::move(work);
            return;
        }
        st_ = std::make_shared<State>();
        f->Home().Spawn([st = st_, work = std::move(work)]() mutable {
            st->result.emplace(run(work));
            if (st->waiter) st->waiter->Wake();
        });
    }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

    // What the work returned, or why there is nothing.
    Result<T> Join() {
        if (!st_) return run(inline_);
        if (!st_->result) {
            Wait w(*Fiber::Current());
            st_->waiter = &w;
            const Wait::End end = w.Until([this] { return st_->result.has_value(); });
            st_->waiter = nullptr;  // the work may end after this frame is gone
            if (end != Wait::End::Woken) return Fail("stopping before the work beside ended");
        }
        return std::move(*st_->result);
    }

private:
    struct State {
        std::optional<Result<T>> result;
        Wait* waiter = nullptr;  // the caller, while it waits in Join
    };

    // Nothing may leave a fiber: a fault becomes the caller's error.
    template <class F>
    static Result<T> run(F& work) {
        try {
            if constexpr (std::is_same_v<std::invoke_result_t<F&>, Result<T>>) return work();
            else return Result<T>(work());
        } catch (const std::exception& e) {
            return Fail(std::string("the work beside failed: ") + e.what());
        } catch (...) {
            return Fail("the work beside failed");
        }
    }

    std::shared_ptr<State> st_;
    std::move_only_function<Result<T>()> inline_;
};

}  // namespace wren::fiber
