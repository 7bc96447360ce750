#pragma once
// A file being written in its final folder that takes a name there only once it is whole.
// Until then it has no name (O_TMPFILE), so a process that ends mid-write leaves nothing;
// where the filesystem has no unnamed files, it has a hidden fresh name that goes with the
// owner unless the file was committed. Committing names it and replaces the target in one
// step: a reader sees the old file or the new one, and two writers of one name each
// replace it whole.
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace wren::http {

class PendingFile {
public:
    // A new empty file in `dir` (0666 before the umask). The error is the system's reason.
    static Result<PendingFile> Open(const std::string& dir);

    PendingFile(PendingFile&& o) noexcept
        : dir_(std::move(o.dir_)), fd_(std::move(o.fd_)), temp_(std::exchange(o.temp_, {})) {}
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    ~PendingFile();

    int Fd() const { return fd_.Get(); }
    const std::string& Dir() const { return dir_; }

    // Names the file `dir`/`name`, replacing what was there, and closes it. Errors read
    // "open|close|rename TARGET: reason"; on any failure the target is as it was and the
    // file goes with its owner.
    Status Commit(std::string_view name);

private:
    PendingFile(std::string dir, UniqueFd fd, std::string temp)
        : dir_(std::move(dir)), fd_(std::move(fd)), temp_(std::move(temp)) {}

    std::string dir_;
    UniqueFd fd_;
    std::string temp_;  // the hidden name while it has one
};

// What opening `target` for writing would refuse at once ("." and "..", a folder), as an
// "open TARGET" failure reads.
Status RefuseFolderTarget(const std::string& target);

}  // namespace wren::http
