// The streaming form reader: well-formed and malformed bodies, delimiters split across
// writes, the spool folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../support/temp_dir.hpp"
#include "http/multipart.hpp"

namespace wren {
namespace {

using http::FormLimits;
using http::MultipartForm;

constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// What a form holds, one line per value ("name=value") and file ("name: filename <content>"),
// or its error.
std::string describe(const MultipartForm& f) {
    if (f.Err()) return "error: " + f.Err()->message;
    std::string out;
    for (const auto& [k, v] : f.Values()) out += k + "=" + v + "\n";
    for (const auto& file : f.Files()) {
        std::string content(file.Size(), '\0');
        auto r = file.Open();
        size_t got = 0;
        while (r && got < content.size()) {
            auto n = r->Read(content.data() + got, content.size() - got);
            if (!n || *n == 0) break;
            got += *n;
        }
        out += file.Field() + ": " + file.Filename() + " <" + content.substr(0, got) + ">";
        if (!file.ContentType().empty()) out += " " + file.ContentType();
        out += "\n";
    }
    return out;
}

// Feeds `body` in pieces cut at `cuts`, then finishes, as the engine does.
std::string read(std::string_view type, std::string_view body, const std::vector<size_t>& cuts = {},
                 FormLimits limits = {}) {
    MultipartForm f(type, std::move(limits));
    size_t at = 0;
    bool ok = true;
    for (size_t cut : cuts) {
        ok = ok && f.Write(body.substr(at, cut - at)).has_value();
        at = cut;
    }
    ok = ok && f.Write(body.substr(at)).has_value();
    if (ok) (void)f.Finish();
    return describe(f);
}

std::string part(std::string_view disposition, std::string_view content, std::string_view extra = "") {
    return "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n" + std::string(extra) + "\r\n" +
           std::string(content) + "\r\n";
}

struct Case {
    const char* claim;
    std::string type;
    std::string body;
    std::string want;
};

// Bodies as browsers and other clients send them, and bodies no client should send.
TEST(Multipart, ReadsBodies) {
    const std::string close = "--XyZ--\r\n";
    const std::string t(kType);
    const Case cases[] = {
        {"a value and a file", t,
         part("form-data; name=\"a\"", "1") + part("form-data; name=\"file\"; filename=\"r.txt\"", "hello") + close,
         "a=1\nfile: r.txt <hello>\n"},
        {"a preamble and an epilogue are ignored", t,
         "preamble\r\n" + part("form-data; name=a", "1") + "--XyZ--\r\nepilogue --XyZ\r\n", "a=1\n"},
        {"no parts at all", t, close, ""},
        {"the closing delimiter needs no line break after it", t, part("form-data; name=a", "1") + "--XyZ--", "a=1\n"},
        {"blanks may follow the boundary", t, "--XyZ \t\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ--",
         "a=1\n"},
        {"line breaks inside content stay; the one before the delimiter goes", t,
         part("form-data; name=a", "\r\n1\r\n\r\n") + close, "a=\r\n1\r\n\r\n\n"},
        {"a longer boundary that starts with ours is content", t,
         part("form-data; name=a", "x\r\n--XyZa\r\n--XyZ-b") + close, "a=x\r\n--XyZa\r\n--XyZ-b\n"},
        {"a boundary without a line break before it is content", t, part("form-data; name=a", "x--XyZ--") + close,
         "a=x--XyZ--\n"},
        {"an empty file", t, part("form-data; name=f; filename=e.bin", "") + close, "f: e.bin <>\n"},
        {"the content type of a file is kept", t,
         part("form-data; name=f; filename=p.png", "P", "Content-Type: image/png\r\n") + close,
         "f: p.png <P> image/png\n"},
        {"a directory in the name is dropped", t, part("form-data; name=f; filename=\"a/b/report.pdf\"", "x") + close,
         "f: report.pdf <x>\n"},
        {"filename* in UTF-8 wins over filename", t,
         part("form-data; name=f; filename=\"rates.txt\"; filename*=UTF-8''%e2%82%ac%20rates.txt", "x") + close,
         "f: \xe2\x82\xac rates.txt <x>\n"},
        {"filename* in ISO-8859-1 becomes UTF-8", t,
         part("form-data; name=f; filename*=iso-8859-1'en'%A3%20x.txt", "x") + close, "f: \xc2\xa3 x.txt <x>\n"},
        {"filename* in another charset leaves filename", t,
         part("form-data; name=f; filename=plain.txt; filename*=koi8-r''%C1.txt", "x") + close, "f: plain.txt <x>\n"},
        {"filename* alone reduces to its last element too", t,
         part("form-data; name=f; filename*=UTF-8''a%2Fb%2Fc.txt", "x") + close, "f: c.txt <x>\n"},
        {"an escaped quote in a quoted name", t, part("form-data; name=f; filename=\"a\\\"b.txt\"", "x") + close,
         "f: a\"b.txt <x>\n"},
        {"a Windows path keeps its backslashes", t, part("form-data; name=f; filename=\"C:\\dev\\x.txt\"", "x") + close,
         "f: C:\\dev\\x.txt <x>\n"},
        {"an empty file name makes a value", t, part("form-data; name=f; filename=\"\"", "") + close, "f=\n"},
        {"parts without a field name are skipped", t,
         part("form-data; filename=x", "1") + part("attachment; name=a", "2") + "--XyZ\r\n\r\nnone\r\n" + close, ""},
        {"header names in any case, folded lines, unknown headers", t,
         "--XyZ\r\ncontent-DISPOSITION: form-data;\r\n name=a\r\nX-Other: 1\r\n\r\nv\r\n" + close, "a=v\n"},
        {"a quoted boundary", "multipart/form-data; charset=utf-8; boundary=\"X y\"",
         "--X y\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--X y--", "a=1\n"},
        {"the media type in any case", "Multipart/Form-Data;boundary=XyZ", part("form-data; name=a", "1") + close,
         "a=1\n"},
        {"not a form", "application/json", "{}", "error: http: request is not a multipart form"},
        {"no content type", "", close, "error: http: request is not a multipart form"},
        {"another multipart type", "multipart/mixed; boundary=XyZ", close,
         "error: http: request is not a multipart form"},
        {"no boundary", "multipart/form-data", close, "error: http: multipart form without boundary"},
        {"an empty boundary", "multipart/form-data; boundary=\"\"", close,
         "error: http: multipart form without boundary"},
        {"a boundary over 70 characters", "multipart/form-data; boundary=" + std::string(71, 'b'), close,
         "error: http: invalid multipart boundary"},
        {"an empty body", t, "", "error: http: multipart form without closing boundary"},
        {"a part without its closing boundary", t, part("form-data; name=f; filename=a", "cut sho"),
         "error: http: multipart form without closing boundary"},
        {"a body that ends inside part headers", t, "--XyZ\r\nContent-Disposition: form-data; name=a",
         "error: http: multipart form without closing boundary"},
        {"junk after blanks on a boundary line", t, "--XyZ  x\r\n" + close,
         "error: http: malformed multipart boundary line"},
        {"a CR without LF after a boundary", t, "--XyZ\rx" + close, "error: http: malformed multipart boundary line"},
        {"a header line without a colon", t, "--XyZ\r\nContent-Disposition form-data\r\n\r\n\r\n" + close,
         "error: http: malformed multipart part headers"},
        {"a parameter given twice", t, part("form-data; name=a; name=b", "1") + close,
         "error: http: malformed multipart part headers"},
        {"an unterminated quoted parameter", t, part("form-data; name=\"a", "1") + close,
         "error: http: malformed multipart part headers"},
        {"a NUL in a file name", t, part("form-data; name=f; filename*=UTF-8''a%00.txt", "1") + close,
         "error: http: malformed multipart part headers"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.type, c.body), c.want) << c.claim;
}

// A delimiter, a boundary line or a header block cut at any byte reads the same.
TEST(Multipart, SplitAtEveryOffset) {
    const std::string body = "pre\r\n" + part("form-data; name=a", "1\r\n--XyZa") +
                             part("form-data; name=f; filename=\"x.bin\"", "\r\n\r\r\n--Xy") +
                             "--XyZ  \r\n\r\n\r\n--XyZ--";
    const std::string want = read(kType, body);
    ASSERT_EQ(want, "a=1\r\n--XyZa\nf: x.bin <\r\n\r\r\n--Xy>\n");
    for (size_t i = 0; i <= body.size(); ++i) EXPECT_EQ(read(kType, body, {i}), want) << "cut at " << i;
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < body.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(read(kType, body, everyByte), want) << "one byte at a time";
}

// The limits of one form, each refused with its own message.
TEST(Multipart, Limits) {
    const std::string headers = "Content-Disposition: form-data; name=a\r\n";  // 40 bytes
    const std::string body = "--XyZ\r\n" + headers + "\r\n1\r\n--XyZ--";
    const FormLimits defaults;
    const struct {
        const char* claim;
        size_t partHeaderBytes;
        uint64_t memoryBytes;
        size_t maxParts;
        std::string want;
    } cases[] = {
        {"part headers at the limit pass", headers.size() + 2, defaults.memoryBytes, 1, "a=1\n"},
        {"part headers one byte over are refused", headers.size() + 1, defaults.memoryBytes, 1,
         "error: http: multipart part headers too large"},
        {"values over the memory budget are refused", defaults.partHeaderBytes, 0, 1,
         "error: http: multipart form values too large"},
        {"parts beyond the count are refused", defaults.partHeaderBytes, defaults.memoryBytes, 0,
         "error: http: too many multipart parts"},
    };
    for (const auto& c : cases) {
        FormLimits limits;
        limits.partHeaderBytes = c.partHeaderBytes;
        limits.memoryBytes = c.memoryBytes;
        limits.maxParts = c.maxParts;
        EXPECT_EQ(read(kType, body, {}, limits), c.want) << c.claim;
    }
    // A header block that never ends is refused once it passes the limit, without waiting.
    MultipartForm endless(kType, {.partHeaderBytes = 64});
    ASSERT_TRUE(endless.Write("--XyZ\r\nX: " + std::string(100, 'h')).error().message.ends_with("too large"));
}

// A file over the memory threshold waits in the spool folder without a name there, reads
// back byte for byte, copies into a file, and leaves nothing behind.
TEST(Multipart, SpoolsLargeFiles) {
    test::TempDir spool;
    std::string big;
    for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i) + (i % 7 ? "," : "\r\n");
    const std::string body = part("form-data; name=small; filename=s.txt", "tiny") +
                             part("form-data; name=big; filename=b.txt", big) + "--XyZ--";
    {
        MultipartForm f(kType, {.spoolDir = spool.Path().string(), .memoryFileBytes = 1000});
        for (size_t at = 0; at < body.size(); at += 4096) ASSERT_TRUE(f.Write(std::string_view(body).substr(at, 4096)));
        ASSERT_TRUE(f.Finish());
        EXPECT_TRUE(std::filesystem::is_empty(spool.Path()));
        auto file = f.File("big");
        ASSERT_TRUE(file);
        EXPECT_EQ((*file)->Size(), big.size());
        EXPECT_EQ(describe(f), "small: s.txt <tiny>\nbig: b.txt <" + big + ">\n");

        const auto copy = spool.Path() / "copy";
        UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT, 0600));
        auto reader = (*file)->Open();
        ASSERT_TRUE(reader->CopyTo(out.Get()));
        out.Reset();
        EXPECT_EQ(test::TempDir::Read(copy), big);
        std::filesystem::remove(copy);
        EXPECT_EQ(f.File("none").error().message, "http: no such file");
    }
    EXPECT_TRUE(std::filesystem::is_empty(spool.Path()));

    // A spool folder that cannot take the file is the form's error.
    MultipartForm lost(kType, {.spoolDir = (spool.Path() / "missing").string(), .memoryFileBytes = 10});
    EXPECT_FALSE(lost.Write(body));
    EXPECT_TRUE(lost.File("big").error().message.starts_with("http: spool upload: open ")) << lost.Err()->message;
}

// Descriptors of the process that point into `dir` (spool files have no name there, so
// the folder alone cannot tell).
int openFilesIn(const std::filesystem::path& dir) {
    int n = 0;
    const std::string prefix = dir.string() + "/";
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string().starts_with(prefix)) ++n;
    }
    return n;
}

// The spool's bound: files that wait on disk, whether large or past the memory budget,
// count against http.maxSpoolFiles; files in memory do not. Past the bound the form is
// refused and its spool files close at once, before the rest of the body is read.
TEST(Multipart, SpoolFileBound) {
    test::TempDir spool;
    const struct {
        const char* claim;
        size_t files;  // file parts sent, each of `size` bytes
        size_t size;
        uint64_t memoryBytes;  // the form's memory budget
        size_t maxSpoolFiles;
        bool refused;
        int peakOpen;  // spool files open at most while the form is read
    } cases[] = {
        {"large files up to the bound pass", 4, 20, 1 << 20, 4, false, 4},
        {"one large file past the bound is refused", 5, 20, 1 << 20, 4, true, 4},
        {"small files past the memory budget each count", 40, 1, 8, 4, true, 4},
        {"small files within the memory budget do not count", 40, 1, 1 << 20, 0, false, 0},
        {"many small parts past the budget stay within the bound", 995, 1, 0, 16, true, 16},
    };
    for (const auto& c : cases) {
        // Files over 10 bytes wait on disk; the rest in memory while the budget lasts.
        MultipartForm f(kType, {.spoolDir = spool.Path().string(),
                                .memoryFileBytes = 10,
                                .memoryBytes = c.memoryBytes,
                                .maxSpoolFiles = c.maxSpoolFiles});
        int peak = 0;
        bool ok = true;
        for (size_t i = 0; i < c.files && ok; ++i) {
            ok = f.Write(part(fmt::format("form-data; name=f{}; filename=f{}.bin", i, i), std::string(c.size, 'x')))
                     .has_value();
            peak = std::max(peak, openFilesIn(spool.Path()));
        }
        if (ok) ok = f.Write("--XyZ--").has_value() && f.Finish().has_value();
        EXPECT_EQ(!ok, c.refused) << c.claim;
        EXPECT_EQ(peak, c.peakOpen) << c.claim;
        if (c.refused) {
            EXPECT_EQ(f.File("f0").error().message, "http: too many multipart files spooled") << c.claim;
            EXPECT_EQ(openFilesIn(spool.Path()), 0) << c.claim << ": refused, yet spool files stay open";
        } else {
            EXPECT_EQ(f.Files().size(), c.files) << c.claim;
        }
    }
    EXPECT_EQ(openFilesIn(spool.Path()), 0);
}

// The file part a route stores goes, once on disk, into an unnamed file of its own folder
// (other files to the spool), written by the tasks handed to `offload` in order; the body
// waits while too much is unwritten; Commit names the file, and a form that goes
// uncommitted leaves nothing in the folder.
TEST(Multipart, StoredPartWrittenInItsFolder) {
    test::TempDir spool, folder;
    std::vector<std::move_only_function<void()>> tasks;
    const auto runTasks = [&] {
        while (!tasks.empty()) {
            auto t = std::move(tasks.front());
            tasks.erase(tasks.begin());
            t();
        }
    };
    const FormLimits limits{
        .spoolDir = spool.Path().string(),
        .memoryFileBytes = 10,
        .storeDir = [&](const http::FormFile& f) { return f.Field() == "image" ? folder.Path().string() : ""; },
        .offload = [&](std::move_only_function<void()> t) { tasks.push_back(std::move(t)); },
        .diskBacklogBytes = 100};
    const std::string image(300, 'i');
    const std::string body = part("form-data; name=image; filename=a.png", image) +
                             part("form-data; name=image; filename=b.png", std::string(50, 'b')) +
                             part("form-data; name=other; filename=c.png", std::string(50, 'c')) + "--XyZ--";
    {
        MultipartForm f(kType, limits);
        ASSERT_TRUE(f.Write(body.substr(0, 200)));
        EXPECT_EQ(openFilesIn(folder.Path()), 0) << "written on the caller's thread";
        int resumed = 0;
        EXPECT_FALSE(f.Ready([&] { ++resumed; })) << "the body goes on past the backlog";
        runTasks();
        EXPECT_EQ(resumed, 1);
        EXPECT_EQ(openFilesIn(folder.Path()), 1);
        EXPECT_TRUE(f.Ready([] {}));
        ASSERT_TRUE(f.Write(body.substr(200)));
        ASSERT_TRUE(f.Finish());
        f.Settle();  // what the tasks have not written yet, written here
        EXPECT_EQ(openFilesIn(spool.Path()), 2) << "the second image and the other file wait in the spool";
        EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
        EXPECT_EQ(describe(f), "image: a.png <" + image + ">\nimage: b.png <" + std::string(50, 'b') +
                                   ">\nother: c.png <" + std::string(50, 'c') + ">\n");
        const auto* file = *f.File("image");
        ASSERT_TRUE(file->Pending());
        EXPECT_EQ(file->Commit(".").error().message, "open " + folder.Path().string() + "/.: Is a directory");
        ASSERT_TRUE(file->Commit("stored.png"));
        EXPECT_EQ(test::TempDir::Read(folder.Path() / "stored.png"), image);
        runTasks();
    }
    EXPECT_EQ(openFilesIn(spool.Path()), 0);
    std::filesystem::remove(folder.Path() / "stored.png");

    // Gone mid-part, with a write still handed over: nothing named, nothing open.
    {
        MultipartForm f(kType, limits);
        ASSERT_TRUE(f.Write(body.substr(0, 250)));
        EXPECT_FALSE(tasks.empty());
    }
    runTasks();
    EXPECT_EQ(openFilesIn(folder.Path()), 0);
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

// One worker thread, as the engine's pool would run the form's disk work.
class OneWorker {
public:
    OneWorker() : thread_([this] { run(); }) {}
    ~OneWorker() {
        {
            const std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void Post(std::move_only_function<void()> t) {
        {
            const std::lock_guard lk(mu_);
            tasks_.push_back(std::move(t));
        }
        cv_.notify_all();
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        while (true) {
            cv_.wait(lk, [&] { return stop_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto t = std::move(tasks_.front());
            tasks_.pop_front();
            lk.unlock();
            t();
            lk.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> tasks_;
    bool stop_ = false;
    std::thread thread_;
};

// Written on another thread while the body goes on in pieces, waiting whenever the form
// says so: the stored file holds every byte in order; a form dropped mid-body leaves nothing.
TEST(Multipart, StoredPartWrittenByAWorker) {
    test::TempDir spool, folder;
    std::string image(5 << 20, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 4093);
    const std::string body = part("form-data; name=image; filename=a.png", image) + "--XyZ--";
    for (const bool whole : {true, false}) {
        OneWorker worker;
        {
            MultipartForm f(kType, {.spoolDir = spool.Path().string(),
                                    .storeDir = [&](const http::FormFile&) { return folder.Path().string(); },
                                    .offload = [&](std::move_only_function<void()> t) { worker.Post(std::move(t)); },
                                    .diskBacklogBytes = 256 << 10});
            const size_t end = whole ? body.size() : body.size() / 2;
            for (size_t at = 0; at < end; at += 64 << 10) {
                std::mutex m;
                std::condition_variable cv;
                bool resumed = false;
                if (!f.Ready([&] {
                        const std::lock_guard lk(m);
                        resumed = true;
                        cv.notify_all();
                    })) {
                    std::unique_lock lk(m);
                    cv.wait(lk, [&] { return resumed; });
                }
                ASSERT_TRUE(f.Write(std::string_view(body).substr(at, std::min<size_t>(64 << 10, end - at))));
            }
            if (whole) {
                ASSERT_TRUE(f.Finish());
                f.Settle();
                const auto* file = *f.File("image");
                ASSERT_TRUE(file->Pending());
                ASSERT_TRUE(file->Commit("a.png"));
            }
        }
    }  // the worker ends after what was posted
    EXPECT_EQ(openFilesIn(folder.Path()), 0);
    EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(folder.Path()), {}),
              std::vector<std::filesystem::path>{folder.Path() / "a.png"});
    EXPECT_TRUE(test::TempDir::Read(folder.Path() / "a.png") == image);
}

// The fingerprint of a form, fed in pieces cut at `cuts`.
std::string fingerprint(std::string_view type, std::string_view body, const std::vector<size_t>& cuts = {}) {
    MultipartForm f(type, FormLimits{});
    f.KeepFingerprint();
    size_t at = 0;
    bool ok = true;
    for (size_t cut : cuts) {
        ok = ok && f.Write(body.substr(at, cut - at)).has_value();
        at = cut;
    }
    ok = ok && f.Write(body.substr(at)).has_value();
    if (ok) (void)f.Finish();
    return f.Fingerprint();
}

// A form is known by its parts, not its framing: a retry's new boundary, another cut of the
// body or another preamble is the same form; any change to a part's name, file name, type
// or bytes (even of the same length) is another.
TEST(Multipart, FingerprintOfParts) {
    const auto form = [](std::string_view boundary, std::string_view bytes, std::string_view name = "image",
                         std::string_view filename = "a.png", std::string_view type = "image/png",
                         std::string_view preamble = "") {
        return fmt::format(
            "{5}--{0}\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"
            "--{0}\r\nContent-Disposition: form-data; name=\"{2}\"; filename=\"{3}\"\r\n"
            "Content-Type: {4}\r\n\r\n{1}\r\n--{0}--\r\n",
            boundary, bytes, name, filename, type, preamble);
    };
    const std::string base = fingerprint("multipart/form-data; boundary=one", form("one", "bytes-1"));
    ASSERT_FALSE(base.empty());
    struct Row {
        const char* claim;
        std::string type;
        std::string body;
        std::vector<size_t> cuts;
        bool same;
    };
    const Row rows[] = {
        {"another boundary", "multipart/form-data; boundary=two-longer", form("two-longer", "bytes-1"), {}, true},
        {"fed in other pieces", "multipart/form-data; boundary=one", form("one", "bytes-1"), {3, 50, 51, 120}, true},
        {"a preamble",
         "multipart/form-data; boundary=one",
         form("one", "bytes-1", "image", "a.png", "image/png", "x\r\n"),
         {},
         true},
        {"other bytes, same length", "multipart/form-data; boundary=one", form("one", "bytes-2"), {}, false},
        {"another field name", "multipart/form-data; boundary=one", form("one", "bytes-1", "file"), {}, false},
        {"another file name", "multipart/form-data; boundary=one", form("one", "bytes-1", "image", "b.png"), {}, false},
        {"another part type",
         "multipart/form-data; boundary=one",
         form("one", "bytes-1", "image", "a.png", "image/gif"),
         {},
         false},
    };
    for (const Row& r : rows) EXPECT_EQ(fingerprint(r.type, r.body, r.cuts) == base, r.same) << r.claim;
    // A form that failed is known by its error; a form not asked to fingerprint keeps none.
    EXPECT_EQ(fingerprint("text/plain", "x"),
              "7:refused" + std::to_string(http::kErrNotMultipart.size()) + ":" + std::string(http::kErrNotMultipart));
    MultipartForm plain("multipart/form-data; boundary=one", FormLimits{});
    ASSERT_TRUE(plain.Write(form("one", "bytes-1")).has_value());
    ASSERT_TRUE(plain.Finish().has_value());
    EXPECT_EQ(plain.Fingerprint(), "");
}

TEST(Multipart, LastPathElement) {
    // The cases in columns, three to a row.
    // clang-format off
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"report.pdf", "report.pdf"}, {"a/b/report.pdf", "report.pdf"}, {"/abs/x", "x"},
        {"a/b/", "b"},                {"/", "/"},                       {"///", "/"},
        {"..", ".."},                 {"a/..", ".."},                   {"a\\b", "a\\b"},
    };
    // clang-format on
    for (const auto& [in, want] : cases) EXPECT_EQ(http::LastPathElement(in), want) << in;
}

}  // namespace
}  // namespace wren
