#pragma once
// A log file that moves itself aside before it grows past a size limit. Moved files are
// named after the rotation time in UTC (app.log -> app-2023-09-20T01-40-33.123.log); a
// background clean-up keeps at most `maxBackups` of them, none older than `maxAge`.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace wren::log {

struct RollingOptions {
    using Clock = std::chrono::system_clock;
    std::string path;
    int64_t maxSize = 128 * 1024 * 1024;
    std::chrono::seconds maxAge = std::chrono::hours(7 * 24);
    int maxBackups = 30;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };  // called from two threads
};

class RollingFile {
public:
    explicit RollingFile(RollingOptions options);
    // Finishes a clean-up already asked for, then closes the file.
    ~RollingFile();
    RollingFile(const RollingFile&) = delete;
    RollingFile& operator=(const RollingFile&) = delete;

    // Appends one record with one write, rotating first when it would pass the limit. The file
    // is opened by the first write. Safe to call from any thread.
    Status Write(std::string_view record);

    // The name a rotation at `t` gives the current file.
    std::string BackupName(RollingOptions::Clock::time_point t) const;

private:
    Status openExistingOrNew(int64_t writeLen);
    Status openNew();
    Status rotate();
    void requestCleanup();
    void cleanupLoop();
    void removeOldBackups() const;

    const RollingOptions opt_;
    std::string dir_, prefix_, ext_;  // backup names: dir_/prefix_-<time>ext_

    std::mutex mu_;  // the file, its size and the start of the clean-up thread
    UniqueFd fd_;
    int64_t size_ = 0;

    // The clean-up thread: woken after the first open and after each rotation, joined on destruction.
    std::thread cleaner_;
    std::mutex cleanMu_;
    std::condition_variable cleanCv_;
    bool cleanPending_ = false;
    bool stopping_ = false;
};

}  // namespace wren::log
