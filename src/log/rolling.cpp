/*
 * Appends records to one file and, when the next record would not fit, renames that file to a
 * time-stamped backup and starts a new one. Write holds mu_ throughout, and the open, rotate and
 * cleanup-request steps run under it. Old backups are removed on a separate thread, which is
 * started by the first request and told of work through flags under cleanMu_. The backup names are
 * the only record of rotation times, so backupStamp and parseStamp must keep to the same form.
 */
#include "log/rolling.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace wren::log {
namespace {

using Clock = RollingOptions::Clock;
constexpr std::string_view kStampExample = "2023-09-20T01-40-33.123";

std::string backupStamp(Clock::time_point t) {
    // Rounding down twice keeps the remainder between 0 and 999 milliseconds, which always fits
    // the three digits of the stamp.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
    const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
    const std::time_t tt = Clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, (ms - secs).count());
}

// The rotation time of a backup name's stamp; nothing for a name of another shape.
std::optional<Clock::time_point> parseStamp(std::string_view s) {
    if (s.size() != kStampExample.size()) return std::nullopt;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool digit = kStampExample[i] >= '0' && kStampExample[i] <= '9';
        // The example serves as the pattern: a digit where it has a digit, and the very same
        // character elsewhere. This makes the fixed offsets below valid.
        if (digit ? !(s[i] >= '0' && s[i] <= '9') : s[i] != kStampExample[i]) return std::nullopt;
    }
    auto num = [&](size_t at, size_t len) {
        int v = 0;
        for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    std::tm tm{};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    // timegm reads the fields as UTC, matching gmtime_r in backupStamp; local time would shift
    // every backup's age.
    return Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(num(20, 3));
}

// Creates `dir` and its missing parents with mode 0744.
Status makeDirectories(const std::string& dir) {
    if (dir.empty()) return {};
    // Starts at 1 to step over a leading slash: "/var/log" makes "/var" and then "/var/log".
    for (size_t pos = 1;; ++pos) {
        pos = dir.find('/', pos);
        const std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0744) != 0 && errno != EEXIST) {
            return Fail(fmt::format("mkdir {}: {}", part, Reason(errno)));
        }
        if (pos == std::string::npos) break;
    }
    // EEXIST above is also what mkdir gives for a plain file of that name, so the result is
    // checked to be a directory.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Fail(fmt::format("mkdir {}: {}", dir, Reason(ENOTDIR)));
    }
    return {};
}

}  // namespace

RollingFile::RollingFile(RollingOptions options) : opt_(std::move(options)) {
    const std::filesystem::path p(opt_.path);
    dir_ = p.parent_path().string();
    const std::string base = p.filename().string();
    const size_t dot = base.rfind('.');
    // "app.log" splits into "app" and ".log"; without a dot the whole name is the prefix and the
    // extension is empty.
    prefix_ = base.substr(0, dot);
    ext_ = dot == std::string::npos ? "" : base.substr(dot);
}

RollingFile::~RollingFile() {
    {
        std::lock_guard lk(cleanMu_);
        // Set under the lock so that the cleaner cannot miss it between testing its condition and
        // going to sleep. A cleanup already requested is still carried out before the join
        // returns.
        stopping_ = true;
    }
    cleanCv_.notify_one();
    if (cleaner_.joinable()) cleaner_.join();
}

std::string RollingFile::BackupName(Clock::time_point t) const {
    const std::string name = fmt::format("{}-{}{}", prefix_, backupStamp(t), ext_);
    return dir_.empty() ? name : dir_ + "/" + name;
}

Status RollingFile::Write(std::string_view record) {
    std::lock_guard lk(mu_);
    const auto len = static_cast<int64_t>(record.size());
    // A record is never split across files, so one larger than a whole file is refused before
    // anything is opened or rotated.
    if (len > opt_.maxSize) {
        return Fail(fmt::format("write length {} exceeds maximum file size {}", len, opt_.maxSize));
    }
    if (!fd_) {
        if (auto s = openExistingOrNew(len); !s) return s;
    } else if (size_ + len > opt_.maxSize) {
        // With maxSize 100 and 90 bytes written, a record of 10 still fits and one of 11 rotates
        // first.
        if (auto s = rotate(); !s) return s;
    }
    while (!record.empty()) {
        const ssize_t n = ::write(fd_.Get(), record.data(), record.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(fmt::format("write {}: {}", opt_.path, Reason(errno)));
        }
        // Counted after each partial write, so size_ still matches the bytes written if a later
        // write fails.
        size_ += n;
        record.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status RollingFile::openExistingOrNew(int64_t writeLen) {
    // Also clears out backups left by earlier runs, even if this run never rotates.
    requestCleanup();
    struct stat st {};
    if (::stat(opt_.path.c_str(), &st) != 0) {
        if (errno == ENOENT) return openNew();
        return Fail(fmt::format("error getting log file info: stat {}: {}", opt_.path, Reason(errno)));
    }
    if (st.st_size + writeLen >= opt_.maxSize) return rotate();
    fd_.Reset(::open(opt_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd_) return openNew();  // the file is there but cannot be appended to: start afresh
    size_ = st.st_size;
    return {};
}

Status RollingFile::openNew() {
    if (auto s = makeDirectories(dir_); !s) {
        return Fail(fmt::format("can't make directories for new logfile: {}", s.error().Text()));
    }
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(opt_.path.c_str(), &st) == 0) {
        // The new file takes over the permission bits of the one it replaces; the mask drops the
        // file type.
        mode = st.st_mode & 07777;
        const std::string backup = BackupName(opt_.now());
        // Must come before the open below, whose O_TRUNC would otherwise wipe the old records.
        if (::rename(opt_.path.c_str(), backup.c_str()) != 0) {
            return Fail(fmt::format("can't rename log file: rename {} {}: {}", opt_.path, backup, Reason(errno)));
        }
    }
    fd_.Reset(::open(opt_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd_) return Fail(fmt::format("can't open new logfile: open {}: {}", opt_.path, Reason(errno)));
    size_ = 0;
    return {};
}

Status RollingFile::rotate() {
    // Let go first, so that if openNew fails the next Write opens the file again and does not go
    // on writing to the renamed backup.
    fd_.Reset();
    if (auto s = openNew(); !s) return s;
    // Asked for after the rename, so that the new backup counts towards the limits.
    requestCleanup();
    return {};
}

void RollingFile::requestCleanup() {
    {
        std::lock_guard lk(cleanMu_);
        cleanPending_ = true;
    }
    // Only reached from Write with mu_ held, so two threads cannot both start the cleaner.
    if (!cleaner_.joinable()) {
        try {
            cleaner_ = std::thread([this] { cleanupLoop(); });
        } catch (const std::system_error&) {
            // No thread to be had: clean up on this one rather than not at all.
            std::lock_guard lk(cleanMu_);
            cleanPending_ = false;
            removeOldBackups();
            return;
        }
    }
    cleanCv_.notify_one();
}

void RollingFile::cleanupLoop() {
    std::unique_lock lk(cleanMu_);
    for (;;) {
        cleanCv_.wait(lk, [this] { return cleanPending_ || stopping_; });
        if (!cleanPending_) return;  // stopping, with nothing left to do
        // Cleared before the work starts: a request that comes during the scan sets it again and
        // causes another pass.
        cleanPending_ = false;
        // Released during the scan, so that a Write asking for cleanup does not wait for the
        // directory work.
        lk.unlock();
        removeOldBackups();
        lk.lock();
    }
}

void RollingFile::removeOldBackups() const {
    struct Backup {
        Clock::time_point time;
        std::filesystem::path path;
    };
    std::vector<Backup> backups;
    std::error_code ec;
    const std::filesystem::path dir = dir_.empty() ? "." : dir_;
    // The error_code forms are used because an exception leaving the cleaner thread would end the
    // process. A directory that cannot be read gives no entries.
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const size_t stampLen = kStampExample.size();
        // The exact length keeps prefix, stamp and extension from overlapping: for "app.log" it is
        // 3 + 1 + 23 + 4 = 31.
        if (name.size() != prefix_.size() + 1 + stampLen + ext_.size() || !name.starts_with(prefix_ + "-") ||
            !name.ends_with(ext_)) {
            continue;
        }
        std::error_code typeEc;
        if (!it->is_regular_file(typeEc)) continue;
        if (auto t = parseStamp(std::string_view(name).substr(prefix_.size() + 1, stampLen))) {
            backups.push_back({*t, it->path()});
        }
    }
    // Newest first, so that the index of a backup is the number of backups kept ahead of it.
    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
    const auto cutoff = opt_.now() - opt_.maxAge;
    for (size_t i = 0; i < backups.size(); ++i) {
        // With maxBackups 3, indexes 0 to 2 stay and the rest go. Zero or less turns this limit
        // off, and the same holds for maxAge.
        const bool tooMany = opt_.maxBackups > 0 && i >= static_cast<size_t>(opt_.maxBackups);
        const bool tooOld = opt_.maxAge.count() > 0 && backups[i].time < cutoff;
        if (tooMany || tooOld) std::filesystem::remove(backups[i].path, ec);  // a file already gone is fine
    }
}

}  // namespace wren::log
