// The worker pool: every task runs once, from any number of posting threads, and Join
// finishes what was posted before the threads end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "http/worker_pool.hpp"

namespace wren {
namespace {

// Tasks posted from several threads at once each run exactly once, on the pool's threads.
TEST(WorkerPool, EveryTaskRunsOnce) {
    constexpr int kPosters = 4, kTasks = 5000;
    std::vector<std::atomic<int>> runs(kPosters * kTasks);
    std::atomic<int> onPoster{0};
    {
        http::WorkerPool pool(3);
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p) {
            posters.emplace_back([&, p] {
                const auto self = std::this_thread::get_id();
                for (int i = 0; i < kTasks; ++i)
                    pool.Post([&runs, &onPoster, self, n = p * kTasks + i] {
                        runs[n].fetch_add(1);
                        if (std::this_thread::get_id() == self) ++onPoster;
                    });
            });
        }
        for (auto& t : posters) t.join();
        pool.Join();
    }
    for (size_t n = 0; n < runs.size(); ++n) ASSERT_EQ(runs[n].load(), 1) << "task " << n;
    EXPECT_EQ(onPoster.load(), 0);
}

// More blocking tasks than threads: the rest wait in the queue and still run, all of them
// before Join returns; each thread takes one task at a time.
TEST(WorkerPool, QueuesWhileAllBusyAndJoinDrains) {
    constexpr int kThreads = 2, kTasks = 6;
    std::atomic<int> running{0}, most{0}, done{0};
    std::latch started(kThreads);
    http::WorkerPool pool(kThreads);
    for (int i = 0; i < kTasks; ++i) {
        pool.Post([&, i] {
            const int now = ++running;
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            if (i < kThreads) started.count_down();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --running;
            ++done;
        });
    }
    started.wait();  // both threads are busy; four tasks are queued
    pool.Join();
    EXPECT_EQ(done.load(), kTasks);
    EXPECT_EQ(most.load(), kThreads);
    pool.Join();  // a second Join does nothing
}

}  // namespace
}  // namespace wren
