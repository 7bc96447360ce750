#include "http/static_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "http/engine.hpp"
#include "http/exchange.hpp"
#include "http/httpdate.hpp"
#include "http/mime.hpp"
#include "http/url.hpp"
#include "util/ascii.hpp"

namespace wren::http {
namespace {

// Files up to this size are read into the response at once; larger ones are streamed.
constexpr uint64_t kInlineFileBytes = 256 * 1024;

void notFound(Context& c) { c.Write(404, "text/plain", kNotFoundBody); }

// The process is out of descriptors: the file may well be there, so "not found" would be a
// lie that caches and crawlers keep; a retry later can succeed.
bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }
void unavailable(Context& c) { c.Write(503, "text/plain", "503 Service Unavailable"); }

// A file or folder that could not be opened, as `err` says why.
void notOpened(Context& c, int err) { return outOfDescriptors(err) ? unavailable(c) : notFound(c); }

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The last element of a path, trailing slashes ignored ("/a/b/" -> "b").
std::string_view baseName(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// A redirect relative to the request's own path, query kept.
void localRedirect(Context& c, const std::string& target) {
    std::string to = target;
    if (!c.RawQuery().empty()) {
        to += '?';
        to += c.RawQuery();
    }
    c.SetHeader("Location", to);
    c.Write(301, "", "");
}

std::optional<std::string> fdPath(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link, buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

// Opens `rel` beneath the directory `dirfd`, never resolving to anything outside it; on
// failure errno says why.
UniqueFd openBeneath(int dirfd, const char* rel) {
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    struct open_how how {};
    how.flags = flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != ENOSYS) return {};
    // Kernels before openat2: open, then check where the descriptor really points.
    UniqueFd f(::openat(dirfd, rel, flags));
    if (!f) return {};
    const auto base = fdPath(dirfd);
    const auto target = fdPath(f.Get());
    if (!base || !target) return {};
    if (*target == *base || (target->starts_with(*base) && (*base == "/" || (*target)[base->size()] == '/'))) return f;
    errno = EXDEV;  // what openat2 says of a path that leaves the directory
    return {};
}

struct ByteRange {
    uint64_t start;
    uint64_t length;
};

enum class RangeResult { None, Ok, NoOverlap, Invalid };

bool parseUint(std::string_view s, uint64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && p == s.data() + s.size();
}

RangeResult parseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
    constexpr std::string_view prefix = "bytes=";
    if (header.substr(0, prefix.size()) != prefix) return RangeResult::Invalid;
    header.remove_prefix(prefix.size());
    bool noOverlap = false;
    while (!header.empty()) {
        const size_t comma = header.find(',');
        const std::string_view part = ascii::TrimBlanks(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        if (part.empty()) continue;
        const size_t dash = part.find('-');
        if (dash == std::string_view::npos) return RangeResult::Invalid;
        const std::string_view a = ascii::TrimBlanks(part.substr(0, dash));
        const std::string_view b = ascii::TrimBlanks(part.substr(dash + 1));
        uint64_t start = 0, end = 0;
        if (a.empty()) {
            // "-n": the last n bytes.
            if (!parseUint(b, end)) return RangeResult::Invalid;
            if (end == 0 || size == 0) {
                noOverlap = true;
                continue;
            }
            if (end > size) end = size;
            out.push_back({size - end, end});
            continue;
        }
        if (!parseUint(a, start)) return RangeResult::Invalid;
        if (start >= size) {
            noOverlap = true;
            continue;
        }
        if (b.empty()) {
            out.push_back({start, size - start});
            continue;
        }
        if (!parseUint(b, end) || start > end) return RangeResult::Invalid;
        if (end >= size) end = size - 1;
        out.push_back({start, end - start + 1});
    }
    if (out.empty()) return noOverlap ? RangeResult::NoOverlap : RangeResult::Invalid;
    return RangeResult::Ok;
}

void sendSpan(Context& c, int status, UniqueFd fd, uint64_t offset, uint64_t length) {
    c.Status(status);
    Exchange& x = c.X();
    if (c.Method() == "GET" && length <= kInlineFileBytes) {
        std::string& body = x.body;
        body.resize(length);
        uint64_t done = 0;
        while (done < length) {
            const ssize_t n = ::pread(fd.Get(), body.data() + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The file shrank or failed under us: nothing trustworthy to send.
                c.Write(500, "text/plain", "500 Internal Server Error");
                return;
            }
            done += static_cast<uint64_t>(n);
        }
        return;
    }
    x.body.clear();
    x.file = FileSpan{std::move(fd), offset, length};
}

void serveFile(Context& c, UniqueFd fd, const struct stat& st, std::string_view name) {
    const int64_t mtime = st.st_mtim.tv_sec;
    const auto size = static_cast<uint64_t>(st.st_size);
    const bool getOrHead = c.Method() == "GET" || c.Method() == "HEAD";

    // Preconditions on the modification time, in whole seconds.
    if (getOrHead && mtime > 0 && !c.HasHeader("If-Match")) {
        if (auto ius = ParseHttpDate(c.Header("If-Unmodified-Since")); ius && mtime > *ius) {
            c.Write(412, "text/plain", "412 Precondition Failed");
            return;
        }
    }
    if (mtime > 0) {
        // The same file is asked for again and again: keep its date text per thread.
        thread_local int64_t lastTime = -1;
        thread_local std::string lastText;
        if (mtime != lastTime) {
            lastTime = mtime;
            lastText = FormatHttpDate(mtime);
        }
        c.SetHeader("Last-Modified", lastText);
    }
    if (getOrHead && mtime > 0 && !c.HasHeader("If-None-Match")) {
        if (auto ims = ParseHttpDate(c.Header("If-Modified-Since")); ims && mtime <= *ims) {
            c.Status(304);
            return;
        }
    }

    std::string_view type = ContentTypeByExtension(name);
    std::string sniffed;
    if (type.empty()) {
        char head[512];
        const ssize_t n = ::pread(fd.Get(), head, sizeof head, 0);
        sniffed = SniffContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
        type = sniffed;
    }
    c.SetHeader("Content-Type", type);
    c.SetHeader("Accept-Ranges", "bytes");

    const std::string_view range = c.Header("Range");
    bool useRange = !range.empty() && getOrHead;
    if (useRange && c.HasHeader("If-Range")) {
        // Without entity tags only the date form can match.
        const auto ir = ParseHttpDate(c.Header("If-Range"));
        useRange = ir && mtime > 0 && *ir == mtime;
    }
    if (useRange) {
        std::vector<ByteRange> ranges;
        switch (parseRanges(range, size, ranges)) {
            case RangeResult::NoOverlap:
                c.SetHeader("Content-Range", "bytes */" + std::to_string(size));
                [[fallthrough]];
            case RangeResult::Invalid:
                c.Write(416, "text/plain; charset=utf-8", "416 Requested Range Not Satisfiable");
                return;
            case RangeResult::Ok:
                // One range is answered as such; several are answered with the whole file,
                // which a server may always do.
                if (ranges.size() == 1) {
                    const ByteRange r = ranges.front();
                    c.SetHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                                     std::to_string(r.start + r.length - 1) + "/" +
                                                     std::to_string(size));
                    sendSpan(c, 206, std::move(fd), r.start, r.length);
                    return;
                }
                break;
            case RangeResult::None: break;
        }
    }
    sendSpan(c, 200, std::move(fd), 0, size);
}

void listDirectory(Context& c, UniqueFd fd, const struct stat& st) {
    const int64_t mtime = st.st_mtim.tv_sec;
    if (mtime > 0 && !c.HasHeader("If-None-Match")) {
        if (auto ims = ParseHttpDate(c.Header("If-Modified-Since")); ims && mtime <= *ims) {
            c.SetHeader("Last-Modified", FormatHttpDate(mtime));
            c.Status(304);
            return;
        }
    }
    struct DirCloser {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    // The DIR owns a descriptor of its own.
    const int own = ::dup(fd.Get());
    std::unique_ptr<DIR, DirCloser> dir(own >= 0 ? ::fdopendir(own) : nullptr);
    if (!dir) {
        const int err = errno;
        if (own >= 0) ::close(own);
        if (outOfDescriptors(err)) return unavailable(c);
        c.Write(500, "text/plain; charset=utf-8", "Error reading directory");
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat es {};
            isDir = ::fstatat(::dirfd(dir.get()), e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(es.st_mode);
        }
        names.push_back(std::string(n) + (isDir ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    std::string body = "<pre>\n";
    for (const auto& n : names) body += "<a href=\"" + url::EscapePath(n) + "\">" + url::HtmlEscape(n) + "</a>\n";
    body += "</pre>\n";
    if (mtime > 0) c.SetHeader("Last-Modified", FormatHttpDate(mtime));
    c.Write(200, "text/html; charset=utf-8", body);
}

// The root directory's descriptor, kept per thread (no lock, no descriptor churn) and
// checked against the path at most once a second, so a directory made, replaced or removed
// after start is seen. -1 with errno set when it cannot be opened.
int rootDirectory(const std::string& root) {
    struct Cached {
        std::string path;
        UniqueFd fd;
        dev_t dev = 0;
        ino_t ino = 0;
        time_t checkedAt = 0;
    };
    thread_local std::vector<Cached> cache;
    const time_t now = ::time(nullptr);
    Cached* entry = nullptr;
    for (auto& e : cache)
        if (e.path == root) entry = &e;
    if (entry && entry->fd && entry->checkedAt == now) return entry->fd.Get();
    if (!entry) {
        cache.push_back(Cached{root, UniqueFd(), 0, 0, 0});
        entry = &cache.back();
    }
    struct stat st {};
    const bool found = ::stat(root.c_str(), &st) == 0;
    if (!found || !S_ISDIR(st.st_mode)) {
        const int err = found ? ENOTDIR : errno;
        entry->fd.Reset();
        errno = err;
        return -1;
    }
    if (!entry->fd || st.st_dev != entry->dev || st.st_ino != entry->ino) {
        entry->fd = UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat fst {};
        if (!entry->fd || ::fstat(entry->fd.Get(), &fst) != 0) {
            const int err = errno;
            entry->fd.Reset();
            errno = err;
            return -1;
        }
        entry->dev = fst.st_dev;
        entry->ino = fst.st_ino;
    }
    entry->checkedAt = now;
    return entry->fd.Get();
}

void serveStatic(Context& c, const std::string& root) {
    // The catch-all value keeps its leading "/".
    const std::string_view upath = c.Param("filepath");
    if (upath.empty() || upath.front() != '/' || upath.find('\0') != std::string_view::npos) return notFound(c);
    // A directory's index is reached through the directory's own address.
    if (endsWith(upath, "/index.html")) return localRedirect(c, "./");

    thread_local std::string clean;  // buffer reused per thread
    if (url::IsCleanPath(upath)) clean.assign(upath);
    else clean = url::CleanPath(upath);
    const int rootFd = rootDirectory(root);
    if (rootFd < 0) return notOpened(c, errno);
    UniqueFd fd = openBeneath(rootFd, clean == "/" ? "." : clean.c_str() + 1);
    if (!fd) return notOpened(c, errno);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return notFound(c);

    if (S_ISDIR(st.st_mode)) {
        if (upath.back() != '/') return localRedirect(c, url::EscapePath(baseName(upath)) + "/");
        UniqueFd index = openBeneath(fd.Get(), "index.html");
        // Else the listing would stand in for an index that is there.
        if (!index && outOfDescriptors(errno)) return unavailable(c);
        struct stat ist {};
        if (index && ::fstat(index.Get(), &ist) == 0 && S_ISREG(ist.st_mode))
            return serveFile(c, std::move(index), ist, "index.html");
        return listDirectory(c, std::move(fd), st);
    }
    if (!S_ISREG(st.st_mode)) return notFound(c);  // devices, pipes and sockets are not files to serve
    if (upath.back() == '/') return localRedirect(c, "../" + url::EscapePath(baseName(upath)));
    serveFile(c, std::move(fd), st, clean);
}

}  // namespace

HandlerFunc StaticFiles(std::string root) {
    return [root = std::move(root)](Context& c) { serveStatic(c, root); };
}

}  // namespace wren::http
