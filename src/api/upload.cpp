#include "api/upload.hpp"

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "api/idempotency.hpp"
#include "api/service.hpp"
#include "db/feed/feed.hpp"
#include "db/repo/media.hpp"
#include "http/mime.hpp"
#include "http/multipart.hpp"
#include "http/pending_file.hpp"
#include "log/log.hpp"
#include "media/image.hpp"
#include "util/ascii.hpp"
#include "util/console.hpp"
#include "util/crypto.hpp"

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
    if (!media::TypeOfExtension(ext)) return {};
    return ext;
}

// Images whose bodies are being taken or worked on, in this process: each may hold its
// decoded pixels, so their number bounds the memory images take.
std::atomic<int> imagesInFlight{0};

// A place among `bound` images in flight, given back when the holder goes; null when all
// are taken. A bound of 0 or less: no bound.
std::shared_ptr<void> takeImagePlace(int bound) {
    if (bound <= 0) return std::shared_ptr<void>(&imagesInFlight, [](void*) {});
    int n = imagesInFlight.load();
    do {
        if (n >= bound) return nullptr;
    } while (!imagesInFlight.compare_exchange_weak(n, n + 1));
    return std::shared_ptr<void>(&imagesInFlight, [](std::atomic<int>* c) { c->fetch_sub(1); });
}

// The derivatives' widths of the configuration; an unusable setting is named once at start
// and the built-in widths serve.
std::vector<int> imageWidths(const conf::AppConf& app) {
    auto widths = media::ParseWidths(app.Upload.ImageWidths);
    if (widths) return *widths;
    return *media::ParseWidths(conf::UploadConf{}.ImageWidths);
}

// A derivative's name: the original's, its width, and a digest of its bytes, so a name
// never stands for other content and the name may be cached for good.
std::string derivativeName(std::string_view base, const media::Rendition& r) {
    return fmt::format("{}_{}w_{}{}", base, r.width, crypto::Hex(crypto::Sha256(r.bytes)).substr(0, 10),
                       media::TypeExtension(r.type));
}

Status writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(Reason(errno));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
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

// The library's record of a stored upload; a failure is logged and leaves the upload as
// stored (the files are there, and the answer without an identifier says the record is not).
std::string record(const ApiSession& s, repo::MediaRecord rec) {
    if (!s.Svc->Mongo) return {};  // a service without a database (the load-test server) keeps none
    rec.Uploader = s.User ? s.User->ID : std::string();
    rec.CreateTime = model::Time::Now();
    auto id = repo::MediaPut(s.CreateRepoCtx(), rec);
    if (!id) {
        log::Error(id.error());
        return {};
    }
    return *id;
}

}  // namespace

void WriteJson(json::Writer& w, const UploadAnswer& a) {
    w.BeginObject().Key("path").String(a.path).Key("url").String(a.url).EndObject();
}

void WriteJson(json::Writer& w, const ImageDerivative& d) {
    w.BeginObject().Key("path").String(d.path).Key("url").String(d.url);
    w.Key("width").Int(d.width).Key("height").Int(d.height).Key("type").String(d.type).Key("bytes").Int(d.bytes);
    w.EndObject();
}

void WriteJson(json::Writer& w, const ImageAnswer& a) {
    w.BeginObject().Key("path").String(a.path).Key("url").String(a.url);
    w.Key("type").String(a.type).Key("bytes").Int(a.bytes).Key("width").Int(a.width).Key("height").Int(a.height);
    w.Key("derivatives").BeginArray();
    for (const ImageDerivative& d : a.derivatives) WriteJson(w, d);
    w.EndArray();
    if (!a.id.empty()) w.Key("id").String(a.id);
    w.EndObject();
}

bool IsDerivativeName(std::string_view path) {
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || !media::TypeOfExtension(name.substr(dot)) || name.substr(dot) == ".jpeg")
        return false;
    constexpr size_t kDigest = 10;
    const std::string_view stem = name.substr(0, dot);
    if (stem.size() < kDigest + 4 || stem[stem.size() - kDigest - 1] != '_') return false;
    for (char ch : stem.substr(stem.size() - kDigest))
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    std::string_view width = stem.substr(0, stem.size() - kDigest - 1);
    if (!width.ends_with('w')) return false;
    width.remove_suffix(1);
    size_t digits = 0;
    while (digits < width.size() && width[width.size() - 1 - digits] >= '0' && width[width.size() - 1 - digits] <= '9')
        ++digits;
    return digits > 0 && digits + 1 < width.size() && width[width.size() - 1 - digits] == '_';
}

std::string ImageRefusal(const Error& e, std::string_view type, int64_t maxPixels) {
    switch (e.code) {
        case media::kNotThatType: return fmt::format("图片内容不是{}格式", type);
        case media::kTooManyPixels: return fmt::format("图片像素过多({}), 最多{}像素", e.message, maxPixels);
        case media::kUndecodable: return "图片无法完整解码";
        default: return e.Text();
    }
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
    // A keyed upload is known again by its parts, so its form keeps their digest.
    limits.fingerprint = [](const http::Context& c) { return c.HasHeader(kIdempotencyKeyHeader); };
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
    constexpr bool blocks = true;
    const auto withForm = [&](std::string_view path, Handler h, http::BodySinkFactory form) {
        if (open) root.POST(path, std::move(h), std::move(form), blocks);
        else root.POSTJWT(path, std::move(h), std::move(form), blocks);
    };
    http::BodySinkFactory imageForm;
    {
        http::FormLimits l = limits;
        l.storeDir = [&app](const http::FormFile& f) -> std::string {
            if (f.Field() != kImageField || imageExtension(f.Filename()).empty()) return {};
            return UploadFolder(app, "images");
        };
        // Taken from the head: beyond the bound a body is not even stored.
        l.admit = [bound = app.Upload.ImagesInFlight] { return takeImagePlace(bound); };
        imageForm = http::MultipartSink(std::move(l));
    }
    if (!media::ParseWidths(app.Upload.ImageWidths))
        console::Println("upload.imageWidths is not a list of widths, the built-in ones serve:",
                         media::ParseWidths(app.Upload.ImageWidths).error().Text());
    withForm("upload/image", UploadImage, std::move(imageForm));
    withForm("upload/file", UploadFile, formFor(kFileField, "files", false));
    if (open) root.POST("upload/policy", UploadPolicy);
    else root.POSTJWT("upload/policy", UploadPolicy);
}

Reply UploadFile(http::Context& c, ApiSession& s) {
    auto upload = openUpload(c, kFileField);
    if (!upload) return upload.error();
    auto& [file, content] = *upload;
    if (file->Size() > kMaxFileBytes) return Fail("最大支持单文件上传大小为50M");
    Reply stored = store(s, "files", file->Filename(), *file, content);
    if (!stored.HasError()) {
        // The media type alone: a record's type is compared whole ("text/plain", not its charset).
        std::string_view type = http::ContentTypeByExtension(file->Filename());
        type = type.substr(0, type.find(';'));
        record(s, {.Path = "files/" + file->Filename(),
                   .Type = std::string(type.empty() ? "application/octet-stream" : type),
                   .Bytes = static_cast<int64_t>(file->Size())});
    }
    return stored;
}

Reply UploadImage(http::Context& c, ApiSession& s) {
    const conf::AppConf& app = *s.Svc->Conf;
    if (!c.Sink()) {
        // The only body this route refuses from its head (a refused token never gets
        // here): as many images as allowed are in flight.
        c.SetHeader("Retry-After", "1");
        WriteResult(c, 503, NewFailResultWithCode("图片处理繁忙，请稍后再试", 503));
        return {};
    }
    auto upload = openUpload(c, kImageField);
    if (!upload) return upload.error();
    auto& [file, content] = *upload;
    const std::string ext = imageExtension(file->Filename());
    if (ext.empty()) return Fail("只支持jpg/jpeg/png/webp/gif图片上传");
    const media::ImageType type = *media::TypeOfExtension(ext);
    const media::ImageBytes bytes{file->ContentFd(), file->Memory()};
    const auto refused = [&](const Error& e) {
        return Fail(ImageRefusal(e, ext.substr(1), app.Upload.MaxImagePixels));
    };
    auto info = media::Inspect(bytes, type, static_cast<uint64_t>(std::max<int64_t>(app.Upload.MaxImagePixels, 0)));
    if (!info) return refused(info.error());
    const std::vector<int> widths = media::PlanWidths(imageWidths(app), info->width);
    auto versions = media::Render(bytes, *info, widths);
    if (!versions) return refused(versions.error());

    // The versions wait unnamed beside the original; all of them take their names only
    // once every one is whole, and before the original, whose answer names them.
    const std::string dir = UploadFolder(app, "images");
    ::mkdir(dir.c_str(), 0777);
    const std::string base = fmt::format("{}_{}", randName(8), localDate());
    ImageAnswer answer;
    std::vector<std::pair<http::PendingFile, std::string>> pending;
    for (const media::Rendition& r : *versions) {
        std::string name = derivativeName(base, r);
        auto f = http::PendingFile::Open(dir);
        if (!f) return Fail(fmt::format("open {}/{}: {}", dir, name, f.error().message));
        if (auto st = writeAll(f->Fd(), r.bytes); !st)
            return Fail(fmt::format("write {}/{}: {}", dir, name, st.error().message));
        const std::string path = "images/" + name;
        answer.derivatives.push_back({path, app.PublicBaseUrl + "/" + path, r.width, r.height,
                                      std::string(media::MimeType(r.type)), static_cast<int64_t>(r.bytes.size())});
        pending.emplace_back(std::move(*f), std::move(name));
    }
    std::vector<std::string> named;
    const auto unname = [&] {
        for (const std::string& n : named) ::unlink((dir + "/" + n).c_str());
    };
    for (auto& [f, name] : pending) {
        if (auto st = f.Commit(name); !st) {
            unname();
            return st.error();
        }
        named.push_back(name);
    }
    Reply stored = store(s, "images", base + ext, *file, content);
    if (stored.HasError()) {
        unname();
        return stored;
    }
    answer.path = "images/" + base + ext;
    answer.url = app.PublicBaseUrl + "/" + answer.path;
    answer.type = std::string(media::MimeType(type));
    answer.bytes = static_cast<int64_t>(file->Size());
    answer.width = info->width;
    answer.height = info->height;
    repo::MediaRecord rec{.Path = answer.path,
                          .Type = answer.type,
                          .Bytes = answer.bytes,
                          .Width = answer.width,
                          .Height = answer.height};
    for (const ImageDerivative& d : answer.derivatives)
        rec.Derivatives.push_back({d.path, d.width, d.height, d.type, d.bytes});
    answer.id = record(s, std::move(rec));
    return Ok(answer);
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
