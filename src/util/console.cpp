#include "util/console.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

namespace wren::console {
namespace {

thread_local bool tGather = false;  // GatherThisThread

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failed console write
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

size_t lineCount(std::string_view text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n + (!text.empty() && text.back() != '\n');
}

// What waits for one descriptor.
struct Queue {
    int fd;
    std::string pending;
    uint64_t droppedLines = 0;
    // A regular file never holds a writer for long (a pipe or a terminal can).
    bool file = isRegularFile(fd);

    static bool isRegularFile(int fd) {
        struct stat st;
        return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    }
};

// The queues and the thread that drains them. Requests only append under the lock; the
// blocking write happens on the drain thread with the lock released.
class Printer {
public:
    Printer() {
        std::thread([this] { drain(); }).detach();
        std::atexit([] { console::Flush(); });
    }

    // `gathered`: lines of many requests, which may wait a moment to share a write.
    void Push(Queue& q, std::string_view text, bool gathered) {
        bool wake = false;
        {
            const std::lock_guard lk(mu_);
            if (gathered) countGathered();
            // A line to a file goes out at once from here, in order (nothing waits), unless
            // request lines come fast enough to gather: waking the drain thread costs more
            // than a few writes.
            if (q.file && idle_ && q.pending.empty() && q.droppedLines == 0 && (!gathered || !busy_)) {
                writeAll(q.fd, text);
                ++queued_;
                ++written_;
                return;
            }
            // One text longer than the whole queue still goes out when nothing waits.
            if (!q.pending.empty() && q.pending.size() + text.size() > kQueueBytes) {
                q.droppedLines += lineCount(text);
            } else {
                q.pending += text;
                ++queued_;
            }
            // The drain thread is woken when it sleeps with nothing to do, or early from
            // its gathering pause when a write's worth is waiting or a line must not wait.
            wake = idle_ || (gathering_ && (!gathered || q.pending.size() >= kWriteBytes));
            urgent_ = urgent_ || !gathered;
            if (wake) idle_ = gathering_ = false;
        }
        if (wake) wake_.notify_one();
    }

    bool Flush(std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        const uint64_t want = queued_;
        flushing_ = true;  // ends a gathering pause
        wake_.notify_one();
        const bool done = done_.wait_for(lk, limit, [&] { return written_ >= want; });
        flushing_ = false;
        out.file = Queue::isRegularFile(out.fd);
        err.file = Queue::isRegularFile(err.fd);
        return done;
    }

    Queue out{STDOUT_FILENO, {}, 0};
    Queue err{STDERR_FILENO, {}, 0};

private:
    void drain() {
        std::string text;
        std::unique_lock lk(mu_);
        for (;;) {
            // Dropped lines wake it too, so their count is said even if nothing follows.
            auto work = [&] { return written_ < queued_ || out.droppedLines > 0 || err.droppedLines > 0; };
            idle_ = !work();
            wake_.wait(lk, work);
            idle_ = false;
            // Lines of many requests go out with one write: while they come fast, a pause
            // gathers what the I/O threads add meanwhile; each of them wakes this thread
            // only when it sleeps. Otherwise what is queued goes out at once.
            if (busy_ && !urgent_ && !flushing_ && out.pending.size() + err.pending.size() < kWriteBytes) {
                gathering_ = true;
                wake_.wait_for(lk, kGather, [&] { return !gathering_ || flushing_; });
                gathering_ = false;
            }
            urgent_ = false;  // what is queued now goes out with this write
            const uint64_t upTo = queued_;
            for (Queue* q : {&out, &err}) {
                text.swap(q->pending);
                uint64_t dropped = q->droppedLines;
                q->droppedLines = 0;
                lk.unlock();
                writeAll(q->fd, text);
                text.clear();
                if (dropped > 0) {
                    writeAll(q->fd, Line("[WREN] console lines dropped while the output was not read:", dropped));
                }
                lk.lock();
            }
            written_ = upTo;
            done_.notify_all();
        }
    }

    // Counts a text of the I/O threads; they come fast (`busy_`) at kBusyTexts within a
    // window, and stop being fast after a window with fewer. Under the lock.
    void countGathered() {
        const auto now = std::chrono::steady_clock::now();
        if (now - windowStart_ >= kWindow) {
            busy_ = now - windowStart_ < 2 * kWindow && windowTexts_ >= kBusyTexts;
            windowStart_ = now;
            windowTexts_ = 0;
        }
        if (++windowTexts_ >= kBusyTexts) busy_ = true;
    }

    static constexpr size_t kWriteBytes = 32 * 1024;
    static constexpr auto kGather = std::chrono::milliseconds(2);
    // 4,000 texts a second: below that, writing each at once costs less than gathering.
    static constexpr auto kWindow = std::chrono::milliseconds(4);
    static constexpr uint64_t kBusyTexts = 16;

    std::mutex mu_;
    bool idle_ = false;       // the drain thread waits for work
    bool gathering_ = false;  // the drain thread pauses to gather lines
    bool flushing_ = false;   // somebody waits for everything to be written
    bool urgent_ = false;     // a line that must not wait is queued
    bool busy_ = false;       // the I/O threads' texts come fast (countGathered)
    std::chrono::steady_clock::time_point windowStart_{};
    uint64_t windowTexts_ = 0;
    std::condition_variable wake_;
    std::condition_variable done_;
    uint64_t queued_ = 0;   // texts accepted so far
    uint64_t written_ = 0;  // of those, how many are written
};

// Never destroyed: the drain thread and late writers at exit may still use it.
Printer& printer() {
    union Keep {
        Printer p;
        Keep() { ::new (&p) Printer(); }
        ~Keep() {}
    };
    static Keep keep;
    return keep.p;
}

}  // namespace

void WriteOut(std::string_view text) { printer().Push(printer().out, text, tGather); }
void WriteErr(std::string_view text) { printer().Push(printer().err, text, false); }
void GatherThisThread() { tGather = true; }
bool Flush(std::chrono::milliseconds limit) { return printer().Flush(limit); }

}  // namespace wren::console
