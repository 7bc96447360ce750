#include "api/upload.hpp"

#include <sys/stat.h>

#include <ctime>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "api/service.hpp"
#include "db/feed/feed.hpp"
#include "http/multipart.hpp"
#include "http/pending_file.hpp"
#include "util/ascii.hpp"

namespace wren::api {
namespace {

constexpr uint64_t kMaxFileBytes = 50ull * 1048576;
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The random source of image names: one for the process, seeded from the clock when the
// process starts, each draw serialised.
class RandSource {
public:
    RandSource()
        : gen_(static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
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
// storing), and answers with its path and address. A file that went straight into its
// pending file there is only named; any other is copied.
Reply store(const ApiSession& s, std::string_view folder, const std::string& name, const http::FormFile& file,
            http::FormFileReader& content) {
    const std::string dir = UploadFolder(*s.Svc->Conf, folder);
    const auto write = [&]() -> Status {
        if (file.Pending()) return file.Commit(name);
        ::mkdir(dir.c_str(), 0777);
        return StoreUpload(dir, name, [&](int fd) { return content.CopyTo(fd); });
    };
    const std::string path = fmt::format("{}/{}", folder, name);
    const UploadAnswer answer{path, s.Svc->Conf->PublicBaseUrl + "/" + path};
    // A stored file is content too: through the change feed when it is on.
    if (s.Svc->Feed) {
        std::optional<std::string> caller;
        if (s.User) caller = s.User->ID;
        if (auto st = s.Svc->Feed->StoreFile(s.CreateRepoCtx(), path, dir + "/" + name, caller,
                                             EncodeValue(answer).text, write);
            !st)
            return st.error();
    } else if (auto st = write(); !st) {
        return st.error();
    }
    return Ok(answer);
}

// The extension of an image name as stored, or "" when images may not have it.
std::string imageExtension(const std::string& sent) {
    const size_t dot = sent.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : sent.substr(dot);
    for (char& ch : ext) ch = ascii::Lower(ch);
    if (ext != ".jpg" && ext != ".png" && ext != ".jpeg") return {};
    return ext;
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
    // The disk work of a form runs on the worker pool, never on the I/O thread.
    if (const http::Engine* engine = root.Svc().Engine.get())
        limits.offload = [engine](std::move_only_function<void()> task) { engine->Offload(std::move(task)); };
    // The file each route stores is written once, straight into its folder; a file that
    // would be refused waits in the spool like the rest.
    const auto formFor = [&](std::string_view field, std::string_view folder, bool image) {
        http::FormLimits l = limits;
        l.storeDir = [&app, field, folder, image](const http::FormFile& f) -> std::string {
            if (f.Field() != field || (image && imageExtension(f.Filename()).empty())) return {};
            return UploadFolder(app, folder);
        };
        return http::MultipartSink(std::move(l));
    };
    // Open, any visitor could replace stored files, fill the disk or publish objects.
    const bool open = app.Access.OpenUploads;
    // Storing waits on the disk: the handlers run on the worker pool.
    const auto withForm = [&](std::string_view path, Handler h, http::BodySinkFactory form) {
        if (open) root.POST(path, std::move(h), std::move(form), true);
        else root.POSTJWT(path, std::move(h), std::move(form), true);
    };
    withForm("upload/image", UploadImage, formFor(kImageField, "images", true));
    withForm("upload/file", UploadFile, formFor(kFileField, "files", false));
    if (open) root.POST("upload/policy", UploadPolicy);
    else root.POSTJWT("upload/policy", UploadPolicy);
}

Reply UploadFile(http::Context& c, ApiSession& s) {
    auto upload = openUpload(c, kFileField);
    if (!upload) return upload.error();
    auto& [file, content] = *upload;
    if (file->Size() > kMaxFileBytes) return Fail("最大支持单文件上传大小为50M");
    return store(s, "files", file->Filename(), *file, content);
}

Reply UploadImage(http::Context& c, ApiSession& s) {
    auto upload = openUpload(c, kImageField);
    if (!upload) return upload.error();
    auto& [file, content] = *upload;
    const std::string ext = imageExtension(file->Filename());
    if (ext.empty()) return Fail("只支持jpg/jpeg/png图片上传");
    return store(s, "images", fmt::format("{}_{}{}", randName(8), localDate(), ext), *file, content);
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
    if (auto st = http::RefuseFolderTarget(target); !st) return st;
    // The copy goes into a file without a name in the target's folder, which takes the
    // target's name in one step once whole (pending_file.hpp).
    auto file = http::PendingFile::Open(dir);
    if (!file) return Fail(fmt::format("open {}: {}", target, file.error().message));
    if (auto copied = copy(file->Fd()); !copied)
        return Fail(fmt::format("write {}: {}", target, copied.error().message));
    return file->Commit(name);
}

}  // namespace wren::api
