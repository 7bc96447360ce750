#include "api/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "api/service.hpp"
#include "http/multipart.hpp"
#include "util/ascii.hpp"
#include "util/crypto.hpp"
#include "util/unique_fd.hpp"

namespace wren::api {
namespace {

constexpr uint64_t kMaxFileBytes = 50ull * 1048576;
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The random source of image names: one for the process, seeded from the clock when the
// process starts, each draw serialised.
class RandSource {
public:
    RandSource()
        : gen_(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count())) {}
    // A non-negative 63-bit value.
    int64_t Int63() {
        std::lock_guard lock(mu_);
        return static_cast<int64_t>(gen_() >> 1);
    }

private:
    std::mutex mu_;
    std::mt19937_64 gen_;
};
RandSource src;

// Stores the uploaded file as `folder`/`name` below the upload folder, made when missing
// (0777 before the umask; an existing folder is fine, any other failure shows when
// storing), and answers with its path and address.
Reply store(const ApiSession& s, std::string_view folder, const std::string& name, http::FormFileReader& content) {
    const std::string dir = UploadFolder(*s.Svc->Conf, folder);
    ::mkdir(dir.c_str(), 0777);
    if (auto st = StoreUpload(dir, name, [&](int fd) { return content.CopyTo(fd); }); !st) return st.error();
    const std::string path = fmt::format("{}/{}", folder, name);
    return Ok(UploadAnswer{path, s.Svc->Conf->PublicBaseUrl + "/" + path});
}

// The form's file of `field`, opened.
Result<std::pair<const http::FormFile*, http::FormFileReader>> openUpload(const http::Context& c,
                                                                        std::string_view field) {
    auto file = http::FormFileOf(c, field);
    if (!file) return Fail(file.error());
    auto content = (*file)->Open();
    if (!content) return Fail(content.error());
    return std::pair{*file, std::move(*content)};
}

std::string localDate() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

void WriteJson(json::Writer& w, const UploadAnswer& a) {
    w.BeginObject().Key("path").String(a.path).Key("url").String(a.url).EndObject();
}

void Upload(ApiRouter& root) {
    const conf::AppConf& app = *root.Svc().Conf;
    http::FormLimits limits;
    limits.spoolDir = app.Http.SpoolDir;
    if (app.Http.MaxFormParts > 0) limits.maxParts = static_cast<size_t>(app.Http.MaxFormParts);
    if (app.Http.MaxSpoolFiles > 0) limits.maxSpoolFiles = static_cast<size_t>(app.Http.MaxSpoolFiles);
    const http::BodySinkFactory form = http::MultipartSink(std::move(limits));
    // Open, any visitor could replace stored files, fill the disk or publish objects.
    const bool open = app.Access.OpenUploads;
    const auto withForm = [&](std::string_view path, Handler h) {
        if (open) root.POST(path, std::move(h), form);
        else root.POSTJWT(path, std::move(h), form);
    };
    withForm("upload/image", UploadImage);
    withForm("upload/file", UploadFile);
    if (open) root.POST("upload/policy", UploadPolicy);
    else root.POSTJWT("upload/policy", UploadPolicy);
}

Reply UploadFile(http::Context& c, ApiSession& s) {
    auto upload = openUpload(c, kFileField);
    if (!upload) return upload.error();
    auto& [file, content] = *upload;
    if (file->Size() > kMaxFileBytes) return Fail("最大支持单文件上传大小为50M");
    return store(s, "files", file->Filename(), content);
}

Reply UploadImage(http::Context& c, ApiSession& s) {
    auto upload = openUpload(c, kImageField);
    if (!upload) return upload.error();
    auto& [file, content] = *upload;
    const std::string& sent = file->Filename();
    const size_t dot = sent.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : sent.substr(dot);
    for (char& ch : ext) ch = ascii::Lower(ch);
    if (ext != ".jpg" && ext != ".png" && ext != ".jpeg") return Fail("只支持jpg/jpeg/png图片上传");
    return store(s, "images", fmt::format("{}_{}{}", randName(8), localDate(), ext), content);
}

std::string UploadFolder(const conf::AppConf& app, std::string_view name) {
    std::string_view root = app.Upload.Dir;
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (root.empty()) return std::string(name);
    return fmt::format("{}/{}", root, name);
}

std::string randName(int n) {
    constexpr int kBits = 6;
    constexpr int64_t kMask = (1 << kBits) - 1;
    constexpr int kPerValue = 63 / kBits;  // draws of 6 bits in one value
    std::string b(static_cast<size_t>(std::max(n, 0)), '\0');
    int64_t cache = src.Int63();
    int remain = kPerValue;
    for (int i = n - 1; i >= 0;) {
        if (remain == 0) {
            cache = src.Int63();
            remain = kPerValue;
        }
        if (const int64_t idx = cache & kMask; idx < static_cast<int64_t>(kLetters.size())) {
            b[static_cast<size_t>(i)] = kLetters[static_cast<size_t>(idx)];
            --i;
        }
        cache >>= kBits;
        --remain;
    }
    return b;
}

Status StoreUpload(const std::string& dir, std::string_view name, const std::function<Status(int fd)>& copy) {
    const std::string target = dir + "/" + std::string(name);
    // What opening the target for writing would say ("." and ".." among them).
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return Fail(fmt::format("open {}: {}", target, Reason(EISDIR)));
    // The copy goes into a file without a name in the target's folder, so a process that
    // ends mid-copy leaves nothing; it gets a fresh name only once it is whole, and that
    // name then replaces the target in one step: a reader sees the old file or the new
    // one, and two uploads of one name each replace it whole.
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    const bool unnamed = bool(fd);
    if (!unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return Fail(fmt::format("open {}: {}", target, Reason(errno)));
    std::string temp;
    bool named = false;
    const auto discard = [&](std::string message) {
        if (named) ::unlink(temp.c_str());
        return Fail(std::move(message));
    };
    // A fresh name beside the target: made with the file where the filesystem has no
    // unnamed files, else given to the finished copy.
    const auto nameTemp = [&]() -> Status {
        const std::string self = fmt::format("/proc/self/fd/{}", fd.Get());
        while (!named) {
            temp = fmt::format("{}/.upload-{}", dir, crypto::Base64UrlEncode(crypto::RandomBytes(9)));
            int rc = 0;
            if (unnamed) {
                rc = ::linkat(fd.Get(), "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH);
                if (rc != 0 && (errno == ENOENT || errno == EPERM))  // AT_EMPTY_PATH needs a privilege
                    rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW);
            } else {
                fd.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
                rc = fd ? 0 : -1;
            }
            if (rc == 0) named = true;
            else if (errno != EEXIST) return Fail(fmt::format("open {}: {}", target, Reason(errno)));
        }
        return {};
    };
    if (!unnamed) {
        if (auto st = nameTemp(); !st) return st;
    }
    if (auto copied = copy(fd.Get()); !copied) return discard(fmt::format("write {}: {}", target, copied.error().message));
    if (unnamed) {
        if (auto st = nameTemp(); !st) return st;
    }
    if (::close(fd.Release()) != 0) return discard(fmt::format("close {}: {}", target, Reason(errno)));
    if (::rename(temp.c_str(), target.c_str()) != 0) return discard(fmt::format("rename {}: {}", target, Reason(errno)));
    return {};
}

}  // namespace wren::api
