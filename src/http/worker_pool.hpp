#pragma once
// The threads that run request chains which may block (database calls). A task goes
// straight to an idle thread, the one idle the shortest time, and wakes that thread
// alone; tasks queue only while every thread is busy. Under light load few threads stay
// warm, and no woken thread has to take a shared lock before it starts.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wren::http {

class WorkerPool {
public:
    using Task = std::move_only_function<void()>;

    explicit WorkerPool(size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Safe from any thread until Join.
    void Post(Task task);
    // Runs the tasks already posted, then ends the threads. Idempotent.
    void Join();
    // Tasks waiting for a thread now.
    size_t Queued() const;

private:
    // A thread's own hand-over point. (std::binary_semaphore spins with sched_yield
    // before it sleeps, which costs a switch per task under load.)
    struct Worker {
        std::mutex mutex;
        std::condition_variable wake;
        bool woken = false;
        Task task;  // handed over by Post; empty when the pool ends
        std::thread thread;

        void Wake();
        void WaitWoken();
    };
    void run(Worker& w);

    mutable std::mutex mutex_;
    std::deque<Task> queue_;
    std::vector<Worker*> idle_;  // most recently idle last
    bool stopping_ = false;
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace wren::http
