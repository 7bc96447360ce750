#pragma once
// An unbuffered channel: Send waits until a receiver has taken the value, so events
// reach the receiver one by one and in order. Close releases every waiter.
#include <condition_variable>
#include <mutex>
#include <optional>

namespace wren::comm {

template <class T>
class Rendezvous {
public:
    // False when the channel was closed before the value was taken.
    bool Send(T v) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closed_ || !slot_; });
        if (closed_) return false;
        slot_ = std::move(v);
        const auto ticket = ++sent_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return closed_ || taken_ >= ticket; });
        return taken_ >= ticket;
    }

    // Nothing once the channel is closed.
    std::optional<T> Receive() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closed_ || slot_; });
        if (closed_) return std::nullopt;
        std::optional<T> v = std::move(slot_);
        slot_.reset();
        ++taken_;
        cv_.notify_all();
        return v;
    }

    void Close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<T> slot_;
    unsigned long sent_ = 0, taken_ = 0;
    bool closed_ = false;
};

}  // namespace wren::comm
