#pragma once
// Work that runs beside the calling fiber, in a second fiber of the same thread, so that
// two waits (two database commands) overlap instead of following each other.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "fiber/fiber.hpp"

namespace wren::fiber {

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
            try {
                st->value.emplace(work());
            } catch (...) {
                // Nothing may leave a fiber; an empty result says the work failed.
            }
            st->ended = true;
            st->waiter.Wake();
        });
    }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

    // What the work returned; empty when it threw or the scheduler stopped first.
    std::optional<T> Join() {
        if (!st_) {
            try {
                return inline_();
            } catch (...) {
                return std::nullopt;
            }
        }
        if (!st_->ended) {
            Fiber* const f = Fiber::Current();
            st_->waiter = f->Prepare();
            if (!f->Suspend()) return std::nullopt;
        }
        return std::move(st_->value);
    }

private:
    struct State {
        std::optional<T> value;
        bool ended = false;
        Waker waiter;
    };
    std::shared_ptr<State> st_;
    std::move_only_function<T()> inline_;
};

}  // namespace wren::fiber
