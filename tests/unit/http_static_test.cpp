// Static files under "/asset/images": content, types, conditional and range requests,
// listings, and paths that try to leave the folder.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>

#include "http/httpdate.hpp"
#include "http_harness.hpp"

namespace wren {
namespace {

using testing::Get;
using testing::Request;
namespace fs = std::filesystem;

class StaticTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.Path() / "images";
        fs::create_directories(root_ / "sub");
        fs::create_directories(root_ / "withindex");
        write(root_ / "a.png", "\x89PNG\r\n\x1a\nrest");
        write(root_ / "notes", "plain words");
        write(root_ / "digits.txt", "0123456789");
        write(root_ / "sub" / "b.JPG", "jpeg");
        write(root_ / "withindex" / "index.html", "<p>home</p>");
        write(dir_.Path() / "secret.txt", "outside");
        fs::create_symlink(dir_.Path() / "secret.txt", root_ / "escape.txt");
        fs::create_symlink("../secret.txt", root_ / "escape2.txt");
        fs::create_symlink("digits.txt", root_ / "inside.txt");
        ::mkfifo((root_ / "pipe").c_str(), 0600);
        // A fixed modification time to test conditions against.
        struct utimbuf t {
            kMtime, kMtime
        };
        ::utime((root_ / "digits.txt").c_str(), &t);
        server_ = std::make_unique<testing::TestService>(nullptr, testing::TestConf(), nullptr, root_.string());
    }
    static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
    testing::Response get(const std::string& path, const std::string& headers = "") {
        return Request(server_->Port(), Get(path, headers));
    }

    static constexpr time_t kMtime = 1700000000;
    test::TempDir dir_;
    fs::path root_;
    std::unique_ptr<testing::TestService> server_;
};

// Files come with their type (by extension, else by content), length and modification time.
TEST_F(StaticTest, ServesFiles) {
    const auto png = get("/asset/images/a.png");
    EXPECT_EQ(png.status, 200);
    EXPECT_EQ(png.Header("content-type"), "image/png");
    EXPECT_EQ(png.Header("accept-ranges"), "bytes");
    const auto upper = get("/asset/images/sub/b.JPG");
    EXPECT_EQ(upper.Header("content-type"), "image/jpeg");
    EXPECT_EQ(upper.body, "jpeg");
    EXPECT_EQ(get("/asset/images/notes").Header("content-type"), "text/plain; charset=utf-8");
    const auto d = get("/asset/images/digits.txt");
    EXPECT_EQ(d.body, "0123456789");
    EXPECT_EQ(d.Header("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(get("/asset/images/inside.txt").body, "0123456789");  // a link that stays inside
}

// HEAD gives the headers of GET without the body.
TEST_F(StaticTest, HeadHasNoBody) {
    testing::Client c(server_->Port());
    const auto r = c.Exchange("HEAD /asset/images/digits.txt HTTP/1.1\r\nHost: a\r\n\r\n", true);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-length"), "10");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(c.Exchange(Get("/asset/images/digits.txt")).body, "0123456789");  // the connection stays usable
}

// Conditional and range requests.
TEST_F(StaticTest, ConditionsAndRanges) {
    struct Case {
        const char* claim;
        std::string headers;
        int status;
        std::string body;
        std::string contentRange;
    };
    const std::string at = http::FormatHttpDate(kMtime);
    const std::string before = http::FormatHttpDate(kMtime - 1);
    const Case cases[] = {
        {"not modified since its own time", "If-Modified-Since: " + at + "\r\n", 304, "", ""},
        {"modified since an earlier time", "If-Modified-Since: " + before + "\r\n", 200, "0123456789", ""},
        {"an unreadable date is ignored", "If-Modified-Since: yesterday\r\n", 200, "0123456789", ""},
        {"unmodified-since an earlier time fails", "If-Unmodified-Since: " + before + "\r\n", 412, "", ""},
        {"a closed range", "Range: bytes=2-4\r\n", 206, "234", "bytes 2-4/10"},
        {"an open range", "Range: bytes=7-\r\n", 206, "789", "bytes 7-9/10"},
        {"a suffix range", "Range: bytes=-2\r\n", 206, "89", "bytes 8-9/10"},
        {"an end past the file is cut", "Range: bytes=8-100\r\n", 206, "89", "bytes 8-9/10"},
        {"a range beyond the file", "Range: bytes=50-60\r\n", 416, "", "bytes */10"},
        {"a malformed range", "Range: bytes=x-y\r\n", 416, "", ""},
        {"several ranges: the whole file", "Range: bytes=0-1,4-5\r\n", 200, "0123456789", ""},
        {"If-Range with the file's date keeps the range", "Range: bytes=0-0\r\nIf-Range: " + at + "\r\n", 206, "0",
         "bytes 0-0/10"},
        {"If-Range with another date gives the whole file", "Range: bytes=0-0\r\nIf-Range: " + before + "\r\n", 200,
         "0123456789", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claim);
        const auto r = get("/asset/images/digits.txt", c.headers);
        EXPECT_EQ(r.status, c.status);
        if (c.status != 416 && c.status != 412) {
            EXPECT_EQ(r.body, c.body);
        }
        EXPECT_EQ(r.Header("content-range"), c.contentRange);
    }
}

// Directories: listing, index.html, and the redirects that keep relative links right.
TEST_F(StaticTest, Directories) {
    const auto list = get("/asset/images/");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.Header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(list.body.find("<a href=\"a.png\">a.png</a>\n"), std::string::npos) << list.body;
    EXPECT_NE(list.body.find("<a href=\"sub/\">sub/</a>\n"), std::string::npos) << list.body;
    EXPECT_TRUE(list.body.starts_with("<pre>\n"));
    EXPECT_EQ(get("/asset/images/withindex/").body, "<p>home</p>");
    const auto noSlash = get("/asset/images/sub?x=1");
    EXPECT_EQ(noSlash.status, 301);
    EXPECT_EQ(noSlash.Header("location"), "sub/?x=1");
    const auto index = get("/asset/images/withindex/index.html");
    EXPECT_EQ(index.status, 301);
    EXPECT_EQ(index.Header("location"), "./");
    const auto fileSlash = get("/asset/images/digits.txt/");
    EXPECT_EQ(fileSlash.status, 301);
    EXPECT_EQ(fileSlash.Header("location"), "../digits.txt");
}

// Nothing outside the folder is reachable, however the path is written; missing and
// special files are not found.
TEST_F(StaticTest, StaysInsideTheFolder) {
    for (const char* path :
         {"/asset/images/../secret.txt", "/asset/images/%2e%2e/secret.txt", "/asset/images/sub/..%2f..%2fsecret.txt",
          "/asset/images/escape.txt", "/asset/images/escape2.txt", "/asset/images/missing.png", "/asset/images/pipe",
          "/asset/images/a.png%00.txt", "/asset/images/%2fetc%2fpasswd"}) {
        SCOPED_TRACE(path);
        const auto r = get(path);
        EXPECT_NE(r.body, "outside");
        EXPECT_TRUE(r.status == 404 || r.status == 400) << r.status;
        if (r.status == 404) {
            EXPECT_EQ(r.body, "404 page not found");
        }
    }
}

// Files beyond the in-memory size are streamed whole, and ranges of them exactly.
TEST_F(StaticTest, LargeFileStreams) {
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    write(root_ / "big.bin", big);
    const auto all = get("/asset/images/big.bin");
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.body.size(), big.size());
    EXPECT_TRUE(all.body == big);
    const auto part = get("/asset/images/big.bin", "Range: bytes=300000-\r\n");
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == big.substr(300000));
}

// Out of descriptors, a file that is there is not "not found": the answer is 503, never a
// 404 nor a listing in place of an index, and the files are served again once descriptors
// are free.
TEST_F(StaticTest, OutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's type check of a virtual call first tests the object's memory through a pipe:
    // with no descriptor left it reports a fault that is not there.
    GTEST_SKIP() << "UBSan needs a free descriptor for its type checks";
#endif
    testing::Client c(server_->Port());
    ASSERT_EQ(c.Exchange(Get("/asset/images/a.png")).status, 200);  // accepted, the folder open
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    // The lowest free descriptor number, plus the spare ones, becomes the limit.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    const struct {
        const char* claim;
        const char* path;
        int spare;
    } cases[] = {
        {"a file", "/asset/images/a.png", 0},
        {"a folder with its index", "/asset/images/withindex/", 0},
        {"a folder opened, its index not: no listing in its place", "/asset/images/withindex/", 1},
        {"a folder without index, opened but not listed", "/asset/images/sub/", 1},
    };
    for (const auto& cs : cases) {
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(lowestFree + cs.spare);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        const auto r = c.Exchange(Get(cs.path));
        EXPECT_EQ(r.status, 503) << cs.claim;
        EXPECT_EQ(r.body, "503 Service Unavailable") << cs.claim;
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(c.Exchange(Get("/asset/images/a.png")).status, 200);
    EXPECT_EQ(c.Exchange(Get("/asset/images/withindex/")).body, "<p>home</p>");
}

}  // namespace
}  // namespace wren
