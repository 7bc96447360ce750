#include "http/multipart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "http/context.hpp"
#include "http/pending_file.hpp"
#include "util/ascii.hpp"
#include "util/fields.hpp"
#include "util/utf8.hpp"

namespace wren::http {
namespace {

constexpr size_t kMaxBoundary = 70;  // RFC 2046
constexpr size_t kCopyChunk = 256 * 1024;
// Bytes of a file part handed to the disk at a time: few writes, little held.
constexpr size_t kDiskChunk = 256 * 1024;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii::Lower(c);
    return out;
}

// A header value of the form `type; name=value; name="quoted value"` (RFC 2045, 6266).
struct MediaHeader {
    std::string type;                                         // in lower case
    std::vector<std::pair<std::string, std::string>> params;  // names in lower case

    const std::string* Param(std::string_view name) const {
        for (const auto& [k, v] : params)
            if (k == name) return &v;
        return nullptr;
    }
};

// A quoted string from its opening quote; `s` is left after the closing one. A backslash
// escapes only a quote or a backslash: an old browser sends Windows paths unescaped.
std::optional<std::string> quoted(std::string_view& s) {
    std::string out;
    for (size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return out;
        }
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
            out += s[++i];
            continue;
        }
        out += c;
    }
    return std::nullopt;
}

std::optional<MediaHeader> parseMediaHeader(std::string_view v) {
    MediaHeader h;
    const size_t semi = v.find(';');
    h.type = lower(ascii::TrimBlanks(v.substr(0, semi)));
    if (h.type.empty()) return std::nullopt;
    v = semi == std::string_view::npos ? std::string_view{} : v.substr(semi);
    while (true) {
        v = ascii::TrimBlanks(v);
        if (v.empty()) return h;
        if (v.front() != ';') return std::nullopt;
        v = ascii::TrimBlanks(v.substr(1));
        if (v.empty()) return h;  // a trailing ";" is harmless
        const size_t eq = v.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string name = lower(ascii::TrimBlanks(v.substr(0, eq)));
        if (name.empty() || name.find_first_of(" \t;\"") != std::string::npos) return std::nullopt;
        v = ascii::TrimBlanks(v.substr(eq + 1));
        std::string value;
        if (!v.empty() && v.front() == '"') {
            auto q = quoted(v);
            if (!q) return std::nullopt;
            value = std::move(*q);
        } else {
            size_t end = 0;
            while (end < v.size() && v[end] != ';' && !ascii::IsBlank(v[end]) && v[end] != '"') ++end;
            value = std::string(v.substr(0, end));
            v.remove_prefix(end);
        }
        if (h.Param(name)) return std::nullopt;  // two values of one name: which would count?
        h.params.emplace_back(std::move(name), std::move(value));
    }
}

bool validUtf8(std::string_view s) {
    uint32_t cp = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8::DecodeAt(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// An RFC 8187 ext-value: charset'language'percent-encoded bytes, in UTF-8 or ISO-8859-1.
std::optional<std::string> decodeExtValue(std::string_view v) {
    const size_t q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    const size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    const std::string charset = lower(v.substr(0, q1));
    const bool latin1 = charset == "iso-8859-1";
    if (charset != "utf-8" && !latin1) return std::nullopt;
    std::string out;
    for (size_t i = q2 + 1; i < v.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(v[i]);
        if (b == '%') {
            const int hi = i + 2 < v.size() ? ascii::HexValue(v[i + 1]) : -1;
            const int lo = hi >= 0 ? ascii::HexValue(v[i + 2]) : -1;
            if (lo < 0) return std::nullopt;
            b = static_cast<unsigned char>(hi * 16 + lo);
            i += 2;
        }
        if (latin1 && b >= 0x80) {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        } else {
            out += static_cast<char>(b);
        }
    }
    if (!validUtf8(out)) return std::nullopt;
    return out;
}

// An unnamed file in `dir`, gone with its descriptor. Where the filesystem has no unnamed
// files, a named one whose name goes at once.
Result<UniqueFd> openSpool(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return Fail(fmt::format("http: spool upload: open {}: {}", dir, Reason(errno)));
    std::string path = dir + "/wren-upload-XXXXXX";
    fd.Reset(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd) return Fail(fmt::format("http: spool upload: open {}: {}", dir, Reason(errno)));
    ::unlink(path.c_str());
    return fd;
}

Status writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(Reason(errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::string defaultSpoolDir() {
    std::error_code ec;
    const auto p = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : p.string();
}

}  // namespace

// Where one file part goes on disk: a pending file of the route's folder, or where that
// cannot be had (no folder yet, say) a spool file. Opened by the first write. Used by the
// form's one drain at a time, else under FormDisk::mu, and by the handler once settled.
struct FormFileDisk {
    std::string storeDir;
    std::string spoolDir;
    bool opened = false;
    UniqueFd spool;
    std::optional<PendingFile> pending;
    std::string writeErr;  // why the pending file could not be written; its rest is dropped

    int Fd() const { return pending ? pending->Fd() : spool.Get(); }
    void Drop() {
        spool.Reset();
        pending.reset();
    }

    // The error of a spool file, the form's then; a pending file's is kept for Commit.
    std::optional<std::string> Write(std::string_view bytes) {
        if (!opened) {
            opened = true;
            if (!storeDir.empty()) {
                if (auto p = PendingFile::Open(storeDir)) pending.emplace(std::move(*p));
            }
            if (!pending) {
                auto fd = openSpool(spoolDir);
                if (!fd) return fd.error().message;
                spool = std::move(*fd);
            }
        }
        if (pending) {
            if (writeErr.empty()) {
                if (auto st = writeAll(pending->Fd(), bytes); !st) writeErr = st.error().message;
            }
            return std::nullopt;
        }
        if (!spool) return std::nullopt;  // its open failed, and said so
        if (auto st = writeAll(spool.Get(), bytes); !st) return "http: spool upload: " + st.error().message;
        return std::nullopt;
    }
};

// The form's disk work: chunks written in the order handed over, by one thread at a time
// (a pool task, or the handler settling the form).
struct FormDisk {
    struct Job {
        std::shared_ptr<FormFileDisk> file;
        std::string bytes;
    };
    std::mutex mu;
    std::condition_variable idle;
    std::deque<Job> jobs;
    size_t backlog = 0;                      // bytes handed over and not yet written
    bool draining = false;                   // a thread writes the jobs now
    bool posted = false;                     // a drain task waits for a worker
    bool dropped = false;                    // the form failed or went: nothing more is written
    std::optional<std::string> err;          // a spool file's failure, the form's error
    std::move_only_function<void()> resume;  // the body waiting for the backlog to shrink
    std::vector<std::shared_ptr<FormFileDisk>> files;
    std::function<void(std::move_only_function<void()>)> offload;
    size_t bound = 1 << 20;

    // Writes the jobs until none is left; `lk` is held on entry and on return.
    void Drain(std::unique_lock<std::mutex>& lk) {
        draining = true;
        while (!jobs.empty() && !dropped) {
            Job job = std::move(jobs.front());
            jobs.pop_front();
            lk.unlock();
            auto failed = job.file->Write(job.bytes);
            const size_t n = job.bytes.size();
            job = {};
            lk.lock();
            backlog -= std::min(backlog, n);
            if (failed && !err) err = std::move(failed);
            if (backlog < bound || err) wake(lk);
        }
        if (dropped) dropAll();
        draining = false;
        wake(lk);
        idle.notify_all();
    }

    // Under `mu`, with no drain running: the form's files close now.
    void dropAll() {
        jobs.clear();
        backlog = 0;
        for (auto& f : files) f->Drop();
    }

    // The waiting body reads on (outside the lock: it posts to the I/O thread).
    void wake(std::unique_lock<std::mutex>& lk) {
        if (!resume) return;
        auto r = std::exchange(resume, nullptr);
        lk.unlock();
        r();
        lk.lock();
    }
};

// --- reading an uploaded file ---

Result<size_t> FormFileReader::Read(char* buf, size_t n) {
    const FormFile& f = *file_;
    n = static_cast<size_t>(std::min<uint64_t>(n, f.size_ - offset_));
    if (n == 0) return size_t{0};
    if (!f.disk_) {
        std::memcpy(buf, f.memory_.data() + offset_, n);
        offset_ += n;
        return n;
    }
    while (true) {
        const ssize_t got = ::pread(f.disk_->Fd(), buf, n, static_cast<off_t>(offset_));
        if (got >= 0) {
            offset_ += static_cast<uint64_t>(got);
            return static_cast<size_t>(got);
        }
        if (errno != EINTR) return Fail(Reason(errno));
    }
}

Status FormFileReader::CopyTo(int fd) {
    const FormFile& f = *file_;
    if (!f.disk_) {
        auto st = writeAll(fd, std::string_view(f.memory_).substr(offset_));
        if (st) offset_ = f.size_;
        return st;
    }
    // In the kernel where it can: the bytes never come up to this process.
    while (offset_ < f.size_) {
        auto off = static_cast<off_t>(offset_);
        const ssize_t n = ::copy_file_range(f.disk_->Fd(), &off, fd, nullptr, f.size_ - offset_, 0);
        if (n > 0) {
            offset_ = static_cast<uint64_t>(off);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
        return Fail(Reason(errno));
    }
    std::string buf(static_cast<size_t>(std::min<uint64_t>(kCopyChunk, f.size_ - offset_)), '\0');
    while (offset_ < f.size_) {
        auto n = Read(buf.data(), buf.size());
        if (!n) return Fail(n.error());
        if (*n == 0) return Fail("upload shorter than its size");
        if (auto st = writeAll(fd, std::string_view(buf.data(), *n)); !st) return st;
    }
    return {};
}

bool FormFile::Pending() const { return disk_ && disk_->pending; }

int FormFile::ContentFd() const { return disk_ ? disk_->Fd() : -1; }

Status FormFile::Commit(std::string_view name) const {
    const std::string target = storeDir_ + "/" + std::string(name);
    if (auto st = RefuseFolderTarget(target); !st) return st;
    if (!Pending()) return Fail(fmt::format("open {}: {}", target, Reason(EBADF)));
    if (!disk_->writeErr.empty()) return Fail(fmt::format("write {}: {}", target, disk_->writeErr));
    auto st = disk_->pending->Commit(name);
    disk_->pending.reset();  // named, or gone with its hidden name
    return st;
}

// --- the form ---

MultipartForm::MultipartForm(std::string_view contentType, FormLimits limits) : limits_(std::move(limits)) {
    if (limits_.spoolDir.empty()) limits_.spoolDir = defaultSpoolDir();
    const auto h = parseMediaHeader(contentType);
    if (!h || h->type != "multipart/form-data") {
        fail(std::string(kErrNotMultipart));
        return;
    }
    const std::string* boundary = h->Param("boundary");
    if (!boundary || boundary->empty()) {
        fail("http: multipart form without boundary");
        return;
    }
    // Printable characters only: a delimiter then holds its one CR at its start, which is
    // what the scanner relies on.
    const bool printable = std::all_of(boundary->begin(), boundary->end(),
                                       [](char c) { return c >= 0x20 && c < 0x7F; });
    if (boundary->size() > kMaxBoundary || !printable || boundary->back() == ' ') {
        fail("http: invalid multipart boundary");
        return;
    }
    delim_ = "\r\n--" + *boundary;
    // The first delimiter may open the body: it then has no line break before it.
    carry_ = "\r\n";
}

MultipartForm::~MultipartForm() {
    if (!disk_) return;
    std::move_only_function<void()> waiting;
    std::unique_lock lk(disk_->mu);
    // A drain under way drops the files after its write; the pending file goes unnamed.
    disk_->dropped = true;
    if (!disk_->draining) disk_->dropAll();
    waiting = std::exchange(disk_->resume, nullptr);
}

void MultipartForm::fail(std::string message) {
    if (err_) return;
    err_ = Error(std::move(message));
    // Nobody reads the files of a failed form: their descriptors and memory go now, not
    // when the rest of the body has been read and dropped.
    for (FormFile& f : files_) {
        std::string().swap(f.memory_);
        f.size_ = 0;
    }
    std::string().swap(fill_);
    if (!disk_) return;
    std::unique_lock lk(disk_->mu);
    disk_->dropped = true;
    if (!disk_->draining) disk_->dropAll();  // else the drain does, after its one write
    disk_->wake(lk);
}

// The current file part's bytes go to the disk, in order after what went before.
void MultipartForm::toDisk() {
    if (fill_.empty() || err_) return;
    FormDisk& d = *disk_;
    std::unique_lock lk(d.mu);
    d.backlog += fill_.size();
    d.jobs.push_back({files_.back().disk_, std::move(fill_)});
    fill_ = std::string();
    if (d.draining || d.posted) return;
    if (!d.offload) {
        d.Drain(lk);
        lk.unlock();
        return checkDisk();
    }
    d.posted = true;
    lk.unlock();
    d.offload([disk = disk_] {
        std::unique_lock dlk(disk->mu);
        disk->posted = false;
        if (!disk->draining) disk->Drain(dlk);
    });
}

// A spool file that could not be written fails the form.
void MultipartForm::checkDisk() {
    if (!disk_ || err_) return;
    std::optional<std::string> failed;
    {
        const std::lock_guard lk(disk_->mu);
        failed = disk_->err;
    }
    if (failed) fail(std::move(*failed));
}

bool MultipartForm::Ready(std::move_only_function<void()> resume) {
    if (err_ || !disk_) return true;
    const std::lock_guard lk(disk_->mu);
    if (disk_->backlog < disk_->bound || disk_->err || disk_->dropped) return true;
    disk_->resume = std::move(resume);
    return false;
}

void MultipartForm::Settle() {
    if (!disk_) return;
    {
        std::unique_lock lk(disk_->mu);
        if (!fill_.empty() && !err_) {
            disk_->backlog += fill_.size();
            disk_->jobs.push_back({files_.back().disk_, std::move(fill_)});
            fill_ = std::string();
        }
        // Written here rather than waited for: the posted task may wait for a worker,
        // and this thread may be the last one free.
        while (disk_->draining || (!disk_->jobs.empty() && !disk_->dropped)) {
            if (disk_->draining) disk_->idle.wait(lk);
            else disk_->Drain(lk);
        }
    }
    checkDisk();
}

Status MultipartForm::Write(std::string_view bytes) {
    checkDisk();
    while (!bytes.empty() && !err_) {
        switch (state_) {
            case State::Preamble:
            case State::Content: bytes = scanBody(bytes); break;
            case State::BoundaryLine: bytes = boundaryLine(bytes); break;
            case State::Headers: bytes = headers(bytes); break;
            case State::Epilogue: bytes = {}; break;
        }
    }
    if (err_) return Fail(*err_);
    return {};
}

Status MultipartForm::Finish() {
    if (!err_ && state_ != State::Epilogue) fail("http: multipart form without closing boundary");
    if (err_) return Fail(*err_);
    done_ = true;
    if (formDigest_) fingerprint_ = "form:" + crypto::Hex(formDigest_->Final());
    return {};
}

void MultipartForm::KeepFingerprint() {
    formDigest_.emplace();
    partDigest_.emplace();
}

std::string MultipartForm::Fingerprint() const {
    if (!formDigest_) return {};
    if (err_) return fields::Join({"refused", err_->message});
    return fingerprint_;
}

void MultipartForm::endPartDigest() {
    if (!formDigest_ || !inPart_) return;
    const crypto::Sha256Digest part = partDigest_->Final();
    formDigest_->Update(partHead_);
    formDigest_->Update(std::string_view(reinterpret_cast<const char*>(part.data()), part.size()));
    partHead_.clear();
}

// Content (or preamble) up to the next delimiter. The delimiter's only CR is its first
// byte, so a delimiter split across writes can only begin at the last CR of a write.
std::string_view MultipartForm::scanBody(std::string_view bytes) {
    if (!carry_.empty()) {
        const size_t need = delim_.size() - carry_.size();
        const size_t n = std::min(need, bytes.size());
        if (bytes.compare(0, n, delim_, carry_.size(), n) == 0) {
            if (n < need) {
                carry_.append(bytes);
                return {};
            }
            carry_.clear();
            state_ = State::BoundaryLine;
            line_ = Line::Start;
            return bytes.substr(n);
        }
        const std::string held = std::move(carry_);
        carry_.clear();
        content(held);
        if (err_) return {};
    }
    const void* hit = ::memmem(bytes.data(), bytes.size(), delim_.data(), delim_.size());
    if (hit) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - bytes.data());
        content(bytes.substr(0, at));
        state_ = State::BoundaryLine;
        line_ = Line::Start;
        return bytes.substr(at + delim_.size());
    }
    size_t keep = bytes.size();
    const size_t window = std::min(bytes.size(), delim_.size() - 1);
    if (const void* cr = ::memrchr(bytes.data() + bytes.size() - window, '\r', window)) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(cr) - bytes.data());
        if (std::string_view(delim_).starts_with(bytes.substr(at))) keep = at;
    }
    content(bytes.substr(0, keep));
    carry_.assign(bytes.substr(keep));
    return {};
}

// After a delimiter: "--" closes the form; optional blanks and CRLF open the next part;
// anything else means the bytes were content that only looked like a delimiter.
std::string_view MultipartForm::boundaryLine(std::string_view bytes) {
    size_t i = 0;
    for (; i < bytes.size(); ++i) {
        const char c = bytes[i];
        switch (line_) {
            case Line::Start:
                if (c == '-') line_ = Line::Dash;
                else if (ascii::IsBlank(c)) line_ = Line::Padding;
                else if (c == '\r') line_ = Line::Cr;
                else {
                    falseDelimiter({});
                    return bytes.substr(i);
                }
                break;
            case Line::Dash:
                if (c != '-') {
                    falseDelimiter("-");
                    return bytes.substr(i);
                }
                endPartDigest();
                inPart_ = false;
                state_ = State::Epilogue;
                toDisk();  // the last part is whole
                return {};
            case Line::Padding:
                if (c == '\r') line_ = Line::Cr;
                else if (!ascii::IsBlank(c)) {
                    fail("http: malformed multipart boundary line");
                    return {};
                }
                break;
            case Line::Cr:
                if (c != '\n') {
                    fail("http: malformed multipart boundary line");
                    return {};
                }
                beginPart();
                return bytes.substr(i + 1);
        }
    }
    return {};
}

void MultipartForm::falseDelimiter(std::string_view extra) {
    state_ = inPart_ ? State::Content : State::Preamble;
    content(delim_);
    if (!extra.empty()) content(extra);
}

void MultipartForm::beginPart() {
    toDisk();  // the part before is whole
    endPartDigest();
    inPart_ = false;
    if (++parts_ > limits_.maxParts) {
        fail("http: too many multipart parts");
        return;
    }
    state_ = State::Headers;
    // The line break that ended the boundary line: an empty header block is then CRLF CRLF.
    head_ = "\r\n";
    headSearch_ = 0;
}

std::string_view MultipartForm::headers(std::string_view bytes) {
    // The block with its closing empty line, and the line break before it.
    const size_t cap = limits_.partHeaderBytes + 2;
    const size_t take = std::min(bytes.size(), cap + 1 - head_.size());
    head_.append(bytes.substr(0, take));
    const size_t end = head_.find("\r\n\r\n", headSearch_);
    if (end == std::string::npos || end + 4 > cap) {
        if (head_.size() > cap) {
            fail("http: multipart part headers too large");
            return {};
        }
        headSearch_ = head_.size() - 3;
        return {};
    }
    // Give back what followed the block.
    const size_t used = end + 4 - (head_.size() - take);
    head_.resize(end + 2);
    startContent();
    return bytes.substr(used);
}

// The header block is read: decide what becomes of the part's content.
void MultipartForm::startContent() {
    std::string disposition;
    std::string contentType;
    std::string_view block = std::string_view(head_).substr(2);
    std::string* last = nullptr;
    while (!block.empty()) {
        const size_t eol = block.find("\r\n");
        const std::string_view line = block.substr(0, eol);
        block.remove_prefix(eol + 2);
        if (!line.empty() && ascii::IsBlank(line.front()) && last) {  // a folded line goes on
            *last += ' ';
            *last += ascii::TrimBlanks(line);
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || ascii::TrimBlanks(line.substr(0, colon)).empty()) {
            fail("http: malformed multipart part headers");
            return;
        }
        const std::string_view name = ascii::TrimBlanks(line.substr(0, colon));
        last = nullptr;
        if (ascii::EqualFold(name, "Content-Disposition")) last = &disposition;
        else if (ascii::EqualFold(name, "Content-Type")) last = &contentType;
        if (last) *last = std::string(ascii::TrimBlanks(line.substr(colon + 1)));
    }
    head_.clear();
    head_.shrink_to_fit();
    state_ = State::Content;
    inPart_ = true;
    kind_ = Kind::Skip;
    const auto d = parseMediaHeader(disposition);
    if (!disposition.empty() && !d) {
        fail("http: malformed multipart part headers");
        return;
    }
    // Parts that are not form fields carry nothing a handler can ask for.
    const std::string* field = d && d->type == "form-data" ? d->Param("name") : nullptr;
    std::optional<std::string> filename;
    if (field && !field->empty()) {
        if (const std::string* ext = d->Param("filename*")) filename = decodeExtValue(*ext);
        if (!filename) {
            if (const std::string* plain = d->Param("filename")) filename = *plain;
        }
    }
    if (formDigest_) {
        partHead_ = fields::Join({d ? std::string_view(d->type) : std::string_view(),
                                  field ? std::string_view(*field) : std::string_view(),
                                  filename ? std::string_view(*filename) : std::string_view(), contentType});
    }
    if (!field || field->empty()) return;
    // An empty file input sends an empty name: that is a value, not a file.
    if (!filename || filename->empty()) {
        kind_ = Kind::Value;
        values_.emplace_back(*field, std::string());
        return;
    }
    if (filename->find('\0') != std::string::npos) {
        fail("http: malformed multipart part headers");
        return;
    }
    kind_ = Kind::File;
    const bool first = std::none_of(files_.begin(), files_.end(),
                                    [&](const FormFile& o) { return o.field_ == *field; });
    FormFile& f = files_.emplace_back();
    f.field_ = *field;
    f.filename_ = std::string(LastPathElement(*filename));
    f.contentType_ = std::move(contentType);
    if (first && limits_.storeDir) f.storeDir_ = limits_.storeDir(f);
}

void MultipartForm::content(std::string_view bytes) {
    if (bytes.empty() || !inPart_) return;
    if (partDigest_) partDigest_->Update(bytes);
    if (kind_ == Kind::Skip) return;
    if (kind_ == Kind::Value) {
        if (memoryUsed_ + bytes.size() > limits_.memoryBytes) return fail("http: multipart form values too large");
        memoryUsed_ += bytes.size();
        values_.back().second.append(bytes);
        return;
    }
    FormFile& f = files_.back();
    if (f.disk_ || f.size_ + bytes.size() > limits_.memoryFileBytes || memoryUsed_ + bytes.size() > limits_.memoryBytes)
        return spill(bytes);
    memoryUsed_ += bytes.size();
    f.memory_.append(bytes);
    f.size_ += bytes.size();
}

// The file part goes on on disk, with what it held in memory first.
void MultipartForm::spill(std::string_view bytes) {
    FormFile& f = files_.back();
    if (!f.disk_) {
        if (++spoolFiles_ > limits_.maxSpoolFiles) return fail("http: too many multipart files spooled");
        if (!disk_) {
            disk_ = std::make_shared<FormDisk>();
            disk_->offload = limits_.offload;
            disk_->bound = std::max<size_t>(limits_.diskBacklogBytes, 1);
        }
        f.disk_ = std::make_shared<FormFileDisk>();
        f.disk_->storeDir = f.storeDir_;
        f.disk_->spoolDir = limits_.spoolDir;
        {
            const std::lock_guard lk(disk_->mu);
            disk_->files.push_back(f.disk_);
        }
        memoryUsed_ -= f.memory_.size();
        fill_ = std::move(f.memory_);
        f.memory_ = std::string();
        fill_.append(bytes);
        f.size_ += bytes.size();
        return toDisk();  // opened now, as the part goes to disk
    }
    if (fill_.capacity() < kDiskChunk) fill_.reserve(kDiskChunk);
    fill_.append(bytes);
    f.size_ += bytes.size();
    if (fill_.size() >= kDiskChunk) toDisk();
}

std::optional<std::string_view> MultipartForm::Value(std::string_view field) const {
    if (!done_) return std::nullopt;
    for (const auto& [k, v] : values_)
        if (k == field) return v;
    return std::nullopt;
}

Result<const FormFile*> MultipartForm::File(std::string_view field) const {
    if (err_) return Fail(*err_);
    if (!done_) return Fail("http: multipart form without closing boundary");
    for (const FormFile& f : files_)
        if (f.field_ == field) return &f;
    return Fail(std::string(kErrMissingFile));
}

BodySinkFactory MultipartSink(FormLimits limits) {
    if (limits.spoolDir.empty()) limits.spoolDir = defaultSpoolDir();
    return [limits = std::move(limits)](const Context& c) -> std::unique_ptr<BodySink> {
        std::shared_ptr<void> admitted;
        if (limits.admit && !(admitted = limits.admit())) return nullptr;
        auto form = std::make_unique<MultipartForm>(c.Header("Content-Type"), limits);
        form->admitted_ = std::move(admitted);
        if (limits.fingerprint && limits.fingerprint(c)) form->KeepFingerprint();
        return form;
    };
}

Result<const FormFile*> FormFileOf(const Context& c, std::string_view field) {
    auto* form = dynamic_cast<MultipartForm*>(c.Sink());
    if (!form) return Fail(std::string(kErrNotMultipart));
    form->Settle();
    return form->File(field);
}

std::string_view LastPathElement(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() <= 1) return path;
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace wren::http
