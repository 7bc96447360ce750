/*
 * Hands tasks to a fixed set of threads. mutex_ guards the queue, the idle list and the stop flag,
 * while each Worker's own mutex guards only its wake flag. A thread lists itself as idle only when
 * the queue is empty, and Post takes it off that list before filling its task slot, so a slot
 * never gets a second task before the first is taken.
 */
#include "http/worker_pool.hpp"

namespace wren::http {

void WorkerPool::Worker::Wake() {
    {
        const std::lock_guard lock(mutex);
        // The flag keeps a wake-up that arrives early, since run releases mutex_ before it calls
        // WaitWoken.
        woken = true;
    }
    wake.notify_one();
}

void WorkerPool::Worker::WaitWoken() {
    std::unique_lock lock(mutex);
    wake.wait(lock, [this] { return woken; });
    woken = false;
}

WorkerPool::WorkerPool(size_t threads) {
    workers_.reserve(threads);
    idle_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        auto& w = *workers_.emplace_back(std::make_unique<Worker>());
        w.thread = std::thread([this, &w] { run(w); });
    }
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Post(Task task) {
    std::unique_lock lock(mutex_);
    if (idle_.empty()) {
        queue_.push_back(std::move(task));
        return;
    }
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(task);
    lock.unlock();
    w->Wake();
}

size_t WorkerPool::Queued() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

void WorkerPool::run(Worker& w) {
    for (;;) {
        Task task;
        std::unique_lock lock(mutex_);
        // The queue is checked before stopping_, so tasks posted before Join still run.
        if (!queue_.empty()) {
            task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
        } else if (stopping_) {
            return;
        } else {
            idle_.push_back(&w);
            lock.unlock();
            w.WaitWoken();
            if (!w.task) return;  // the pool ends
            task = std::move(w.task);
            w.task = nullptr;
        }
        task();
    }
}

void WorkerPool::Join() {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        // Idle threads have nothing left: the queue is empty while any thread is idle.
        for (Worker* w : idle_) w->Wake();
        idle_.clear();
    }
    for (auto& w : workers_)
        if (w->thread.joinable()) w->thread.join();
}

}  // namespace wren::http
