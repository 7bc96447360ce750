/*
 * Creates a file that is written through its descriptor and published under its final name later.
 * Open prefers an unnamed file and falls back to a hidden name; temp_ tells the two apart, empty
 * meaning there is no name to remove. Commit links, closes and renames in that order, and the
 * destructor unlinks whatever hidden name is left.
 */
#include "http/pending_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/crypto.hpp"

namespace wren::http {
namespace {

std::string freshName(const std::string& dir) {
    return fmt::format("{}/.upload-{}", dir, crypto::Base64UrlEncode(crypto::RandomBytes(9)));
}

}  // namespace

Result<PendingFile> PendingFile::Open(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
    if (fd) return PendingFile(dir, std::move(fd), {});
    // Taken as "no unnamed files here"; any other error, such as a missing folder, ends the call.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Fail(Reason(errno));
    // No unnamed files here: a fresh hidden name, given up on failure.
    while (true) {
        std::string temp = freshName(dir);
        fd.Reset(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd) return PendingFile(dir, std::move(fd), std::move(temp));
        if (errno != EEXIST) return Fail(Reason(errno));
    }
}

PendingFile::~PendingFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

Status PendingFile::Commit(std::string_view name) {
    const std::string target = dir_ + "/" + std::string(name);
    // An unnamed file takes a fresh name beside the target first: rename needs one.
    if (temp_.empty()) {
        const std::string self = fmt::format("/proc/self/fd/{}", fd_.Get());
        while (temp_.empty()) {
            std::string temp = freshName(dir_);
            int rc = ::linkat(fd_.Get(), "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH);
            if (rc != 0 && (errno == ENOENT || errno == EPERM))  // AT_EMPTY_PATH needs a privilege
                rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW);
            // Kept at once, so that if the close or rename below fails the destructor still has a
            // name to unlink.
            if (rc == 0) temp_ = std::move(temp);
            else if (errno != EEXIST) return Fail(fmt::format("open {}: {}", target, Reason(errno)));
        }
    }
    // Closed before the rename, so a write error reported only at close leaves the old target in
    // place.
    if (::close(fd_.Release()) != 0) return Fail(fmt::format("close {}: {}", target, Reason(errno)));
    if (::rename(temp_.c_str(), target.c_str()) != 0) return Fail(fmt::format("rename {}: {}", target, Reason(errno)));
    temp_.clear();
    return {};
}

Status RefuseFolderTarget(const std::string& target) {
    struct stat st {};
    // A target that stat cannot reach, such as one that does not exist yet, passes.
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return Fail(fmt::format("open {}: {}", target, Reason(EISDIR)));
    return {};
}

}  // namespace wren::http
