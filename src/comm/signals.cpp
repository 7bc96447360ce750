#include "comm/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "util/console.hpp"
#include "util/exit.hpp"

namespace wren::comm {
namespace {

// The self-pipe: the handler only writes one byte, which is all it may safely do.
int gPipe[2] = {-1, -1};
std::atomic<int64_t> gGraceMillis{1000};

void onSignal(int) noexcept {
    const int saved = errno;
    const char b = 1;
    [[maybe_unused]] auto n = ::write(gPipe[1], &b, 1);
    errno = saved;
}

struct Registry {
    std::mutex mu;
    std::map<unsigned long, std::function<void()>> actions;
    unsigned long next = 0;
};

Registry& registry() {
    static Registry r;
    return r;
}

// The signal task: waits for the first signal, runs the actions, ends the process a second later.
void signalTask() {
    char b;
    while (::read(gPipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard lk(registry().mu);
        for (auto& [id, action] : registry().actions) action();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(gGraceMillis.load()));
    std::fflush(nullptr);
    console::Flush(std::chrono::seconds(1));
    process::ExitNow(1);
}

void installOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(gPipe, O_CLOEXEC) != 0) return;
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
        // Lives as long as the process: it is what ends it.
        std::thread(signalTask).detach();
    });
}

}  // namespace

void SetTerminationGrace(std::chrono::milliseconds grace) { gGraceMillis.store(grace.count()); }

TerminationWatch::TerminationWatch(std::function<void()> onTerm) {
    {
        std::lock_guard lk(registry().mu);
        id_ = registry().next++;
        registry().actions.emplace(id_, std::move(onTerm));
    }
    installOnce();
}

TerminationWatch::~TerminationWatch() {
    std::lock_guard lk(registry().mu);
    registry().actions.erase(id_);
}

}  // namespace wren::comm
