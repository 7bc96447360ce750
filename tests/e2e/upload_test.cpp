// File and image uploads and the object-storage policy, through the real service: what
// is stored, what is refused, and that no spool file outlives its request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../support/image_fixtures.hpp"
#include "../support/temp_dir.hpp"
#include "support/wren_service.hpp"
#include "util/crypto.hpp"

using namespace wren::e2e;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kLimit = 52428800;
constexpr std::string_view kBoundary = "----wrenFormBoundary7MA4YWxkTrZu0gW";

struct Part {
    std::string field, filename, content;
};

std::string formBody(const std::vector<Part>& parts) {
    std::string b;
    for (const Part& p : parts) {
        b += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", kBoundary, p.field);
        if (!p.filename.empty())
            b += fmt::format("; filename=\"{}\"\r\nContent-Type: application/octet-stream", p.filename);
        b += "\r\n\r\n" + p.content + "\r\n";
    }
    return b + fmt::format("--{}--\r\n", kBoundary);
}

std::string formType() { return fmt::format("multipart/form-data; boundary={}", kBoundary); }

// Bytes that show where a copy went wrong: every position differs from its neighbours.
std::string content(size_t n, char salt = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251 + salt) & 0xff);
    return s;
}

// A service with a spool folder of its own, the folder "files" made, object storage set.
struct Uploads {
    std::unique_ptr<wren::test::TempDir> spool = std::make_unique<wren::test::TempDir>();
    std::unique_ptr<WrenService> svc;
    bool withToken = true;

    static WrenExtras settings(const std::string& yaml, const wren::test::TempDir& spool) {
        return {.yaml = yaml, .http = "spoolDir: '" + spool.Path().string() + "', bodyIdleTimeoutSecond: 1"};
    }

    std::optional<HttpResponse> post(const std::string& target, const std::string& body,
                                     const std::string& type = formType()) {
        std::vector<std::pair<std::string, std::string>> h{{"Content-Type", type}};
        if (withToken) h.emplace_back("Authorization", "Bearer " + EditorToken());
        return svc->Http().Send({"POST", target, h, body});
    }
    json upload(const std::string& target, const std::vector<Part>& parts) {
        auto r = post(target, formBody(parts));
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        return r ? json::parse(r->body, nullptr, false) : json();
    }

    // Files in `dir` the process still holds open (spool files and files being stored
    // have no name there, so the folder alone cannot tell).
    int openFilesIn(const fs::path& dir) const {
        int n = 0;
        const std::string prefix = dir.string() + "/";
        for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", svc->Pid()))) {
            std::error_code ec;
            if (fs::read_symlink(e.path(), ec).string().starts_with(prefix)) ++n;
        }
        return n;
    }
    int openSpoolFiles() const { return openFilesIn(spool->Path()); }
    // Waits, a few seconds at most, until `dir` has `n` files open; gives whether it did.
    bool awaitOpenIn(const fs::path& dir, int n) const {
        for (int i = 0; i < 300; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10)))
            if (openFilesIn(dir) == n) return true;
        return false;
    }
    // No spool file in the folder, none held open, within a second or two.
    void expectSpoolEmpty(const char* when) {
        for (int i = 0; i < 40 && openSpoolFiles() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(openSpoolFiles(), 0) << when;
        EXPECT_TRUE(fs::is_empty(spool->Path())) << when;
    }
    // Everything in a folder of the working directory.
    std::vector<std::string> listing(const std::string& dir) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(svc->Dir() / dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The stored originals of "images", without the derivatives beside them.
    size_t imageOriginals() const {
        static const std::regex derivative(R"(_[0-9]+w_[0-9a-f]{10}\.[a-z]+$)");
        size_t n = 0;
        for (const std::string& name : listing("images")) n += !std::regex_search(name, derivative);
        return n;
    }
    std::string stored(const std::string& path) const { return wren::test::TempDir::Read(svc->Dir() / path); }
};

#define WREN_START_UPLOADS(var, prefix, yaml)                                  \
    WREN_REQUIRE_STACK();                                                      \
    Uploads var;                                                               \
    var.svc = WrenService::Start(prefix, Uploads::settings(yaml, *var.spool)); \
    ASSERT_TRUE(var.svc) << "wren did not start";                              \
    fs::create_directory(var.svc->Dir() / "files")

const std::string kObsYaml =
    "publicBaseUrl: 'http://cdn.test'\n"
    "obs: {bucket: ' photos ', accessKeyId: AK-e2e, secrateKey: sk-e2e-secret, endpoint: obs.example.com}\n";

std::string localDate() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// A client's connection to the service, for bodies sent in steps.
class RawConnection {
public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        localPort_ = ntohs(a.sin_port);
        serverPort_ = port;
    }
    ~RawConnection() { ::close(fd_); }
    bool Connected() const { return localPort_ != 0; }

    void Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Everything the service sends until it closes (or the read time-out).
    std::string ReadToEnd() {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // Whether the service has read every byte sent so far: nothing left in this side's
    // send queue, nor in the receive queue of the service's socket (the kernel's tables).
    bool AllRead() const {
        int unsent = 0;
        if (::ioctl(fd_, SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream in(table);
            std::string line;
            std::getline(in, line);
            while (std::getline(in, line)) {
                std::istringstream row(line);
                std::string slot, local, remote, state, queues;
                row >> slot >> local >> remote >> state >> queues;
                const auto port = [](const std::string& addr) {
                    return std::stoi(addr.substr(addr.find(':') + 1), nullptr, 16);
                };
                if (port(local) == serverPort_ && port(remote) == localPort_)
                    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
            }
        }
        return false;
    }

private:
    int fd_;
    int localPort_ = 0;
    int serverPort_ = 0;
};

}  // namespace

// Files keep their sent name's last element, replace a stored file exactly, and come back
// with their path and address; small and spooled files alike.
TEST(UploadEndpoints, FileStoredUnderItsName) {
    WREN_START_UPLOADS(u, "up_file", kObsYaml);
    const std::string big = content(3 << 20, 7);
    EXPECT_EQ(u.post("/upload/file", formBody({{"note", "", "hello"}, {"file", "a/b/report.pdf", big}}))->body,
              R"({"errorNo":200,"result":{"path":"files/report.pdf","url":"http://cdn.test/files/report.pdf"},)"
              R"("errorDesc":""})");
    EXPECT_EQ(u.stored("files/report.pdf"), big);
    u.expectSpoolEmpty("after a spooled file");

    // A shorter file under the same name leaves exactly the new content.
    EXPECT_EQ(u.upload("/upload/file", {{"file", "report.pdf", "short"}})["errorNo"], 200);
    EXPECT_EQ(u.stored("files/report.pdf"), "short");
    EXPECT_EQ(u.listing("files"), std::vector<std::string>{"report.pdf"});

    // Stored with 0666 before the umask (the service's umask is the test's).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((u.svc->Dir() / "files/report.pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// A stored file is served under /asset/files as a download: the browser saves it whatever it
// holds (an HTML page here), and guesses no other type.
TEST(UploadEndpoints, FilesServedAsDownloads) {
    WREN_START_UPLOADS(u, "up_download", kObsYaml);
    const std::string page = "<html><script>alert(1)</script></html>";
    ASSERT_EQ(u.upload("/upload/file", {{"file", "page.html", page}})["errorNo"], 200);
    const auto served = u.svc->Http().Get("/asset/files/page.html");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, page);
    EXPECT_EQ(served->Header("content-disposition"), "attachment");
    EXPECT_EQ(served->Header("x-content-type-options"), "nosniff");
    const auto missing = u.svc->Http().Get("/asset/files/none.txt");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // An image is still shown in place.
    const auto image = u.svc->Http().Get("/asset/images/none.png");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->Header("content-disposition"), "");
}

// Refusals: each answer, and nothing written, nothing spooled.
TEST(UploadEndpoints, FileRefusals) {
    WREN_START_UPLOADS(u, "up_refuse", kObsYaml);
    ASSERT_EQ(u.upload("/upload/file", {{"file", "keep.txt", "kept"}})["errorNo"], 200);
    const std::string dir = (u.svc->Dir() / "files").string();
    struct Case {
        const char* claim;
        std::string type, body, wantDesc;
    };
    const std::string cut = formBody({{"file", "keep.txt", content(2 << 20)}});
    const Case cases[] = {
        {"a name that is the folder itself", formType(), formBody({{"file", ".", "x"}}),
         "open files/.: Is a directory"},
        {"a name that is the parent folder", formType(), formBody({{"file", "x/..", "x"}}),
         "open files/..: Is a directory"},
        {"no file under the field", formType(), formBody({{"image", "keep.txt", "other"}, {"file", "", "v"}}),
         "http: no such file"},
        {"not a form", "application/json", R"({"file":"keep.txt"})", "http: request is not a multipart form"},
        {"a form without boundary", "multipart/form-data", formBody({{"file", "keep.txt", "other"}}),
         "http: multipart form without boundary"},
        {"a form without its closing boundary", formType(), cut.substr(0, cut.size() - 60),
         "http: multipart form without closing boundary"},
        {"part headers over their limit", formType(),
         fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"keep.txt\"\r\nX: {}\r\n\r\n"
                     "other\r\n--{}--\r\n",
                     kBoundary, std::string(20000, 'h'), kBoundary),
         "http: multipart part headers too large"},
    };
    for (const Case& c : cases) {
        auto r = u.post("/upload/file", c.body, c.type);
        ASSERT_TRUE(r) << c.claim;
        EXPECT_EQ(r->body, R"({"errorNo":500,"result":null,"errorDesc":")" + c.wantDesc + R"("})") << c.claim;
        EXPECT_EQ(u.listing("files"), std::vector<std::string>{"keep.txt"}) << c.claim;
        EXPECT_EQ(u.stored("files/keep.txt"), "kept") << c.claim;
        u.expectSpoolEmpty(c.claim);
    }

    // Without the folder "files": it is made, as "images" is.
    fs::rename(u.svc->Dir() / "files", u.svc->Dir() / "elsewhere");
    EXPECT_EQ(u.upload("/upload/file", {{"file", "n.txt", "x"}})["errorNo"], 200);
    EXPECT_EQ(u.stored("files/n.txt"), "x");

    // "files" that cannot be a folder: the system's error.
    fs::remove_all(u.svc->Dir() / "files");
    std::ofstream(u.svc->Dir() / "files") << "not a folder";
    EXPECT_EQ(u.upload("/upload/file", {{"file", "n.txt", "x"}})["errorDesc"], "open files/n.txt: Not a directory");
}

// 52,428,800 bytes are accepted, one more is refused with nothing written; a body over
// http.maxBodyBytes is refused from its length before it is read.
TEST(UploadEndpoints, SizeLimit) {
    WREN_START_UPLOADS(u, "up_limit", kObsYaml);
    const std::string exact = content(kLimit, 3);
    EXPECT_EQ(u.upload("/upload/file", {{"file", "big.bin", exact}})["errorNo"], 200);
    EXPECT_EQ(fs::file_size(u.svc->Dir() / "files/big.bin"), kLimit);
    EXPECT_TRUE(u.stored("files/big.bin") == exact);

    const json over = u.upload("/upload/file", {{"file", "big.bin", content(kLimit + 1, 5)}});
    EXPECT_EQ(over, json::parse(R"({"errorNo":500,"result":null,"errorDesc":"最大支持单文件上传大小为50M"})"));
    EXPECT_TRUE(u.stored("files/big.bin") == exact);
    EXPECT_EQ(u.listing("files"), std::vector<std::string>{"big.bin"});
    u.expectSpoolEmpty("after the limit");

    const std::string head = fmt::format(
        "POST /upload/file HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\nContent-Type: {}\r\n"
        "Content-Length: {}\r\n\r\n",
        EditorToken(), formType(), 64ull << 21);
    EXPECT_TRUE(HttpClient::Raw("127.0.0.1", u.svc->Port(), head + "--", 3000).starts_with("HTTP/1.1 413 "));
}

// A client that goes mid-upload, or stops sending, leaves no spool file and the stored
// file of that name untouched.
TEST(UploadEndpoints, ClientGoneMidUpload) {
    WREN_START_UPLOADS(u, "up_gone", kObsYaml);
    ASSERT_EQ(u.upload("/upload/file", {{"file", "doc.txt", "first"}})["errorNo"], 200);
    const std::string body = formBody({{"file", "doc.txt", content(8 << 20)}});
    const std::string request = fmt::format(
        "POST /upload/file HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\nContent-Type: {}\r\n"
        "Content-Length: {}\r\n\r\n{}",
        EditorToken(), formType(), body.size(), body.substr(0, 5 << 20));
    // Gone after 5 MiB: the connection closes with the file half written into its folder,
    // without a name there (which the check sees while the client waits).
    const fs::path files = u.svc->Dir() / "files";
    std::thread client([&] { EXPECT_EQ(HttpClient::Raw("127.0.0.1", u.svc->Port(), request, 700), ""); });
    bool seen = false;
    for (int i = 0; i < 60 && !seen; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        seen = u.openFilesIn(files) == 1;
    client.join();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(u.awaitOpenIn(files, 0)) << "client gone";
    u.expectSpoolEmpty("client gone");
    // Silent after 5 MiB: the body's idle time-out (1 s here) ends the request.
    EXPECT_EQ(HttpClient::Raw("127.0.0.1", u.svc->Port(), request, 4000), "");
    EXPECT_TRUE(u.awaitOpenIn(files, 0)) << "time-out";
    u.expectSpoolEmpty("time-out");
    EXPECT_EQ(u.stored("files/doc.txt"), "first");
    EXPECT_EQ(u.listing("files"), std::vector<std::string>{"doc.txt"});
}

// Images: a fresh name with the lower-case extension, served under /asset/images; other
// extensions refused without making the folder.
TEST(UploadEndpoints, Images) {
    WREN_START_UPLOADS(u, "up_image", kObsYaml);
    for (const char* name : {"photo.bmp", "photo", "photo.jpg.txt"}) {
        EXPECT_EQ(u.upload("/upload/image", {{"image", name, "GIF89a"}})["errorDesc"],
                  "只支持jpg/jpeg/png/webp/gif图片上传")
            << name;
    }
    EXPECT_FALSE(fs::exists(u.svc->Dir() / "images"));

    const std::regex stored("images/[a-zA-Z]{8}_" + localDate() + "(\\.[a-z]+)");
    const std::pair<std::string, std::string> accepted[] = {
        {"PHOTO.JPG", ".jpg"}, {"archive.tar.jpeg", ".jpeg"}, {"dir/x.Png", ".png"}};
    for (const auto& [sent, ext] : accepted) {
        const std::string bytes = wren::test::images::Make(40 + static_cast<int>(sent.size()), 30,
                                                           ext == ".png" ? ".png" : ".jpg");
        const json r = u.upload("/upload/image", {{"image", sent, bytes}});
        ASSERT_EQ(r["errorNo"], 200) << r.dump();
        const std::string path = r["result"]["path"];
        std::smatch m;
        ASSERT_TRUE(std::regex_match(path, m, stored)) << path;
        EXPECT_EQ(m[1], ext);
        EXPECT_EQ(r["result"]["url"], "http://cdn.test/" + path);
        EXPECT_EQ(u.stored(path), bytes);
        const auto served = u.svc->Http().Get("/asset/" + path);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->body, bytes);
    }
    // "images" is made with 0777 before the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((u.svc->Dir() / "images").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
    EXPECT_EQ(u.imageOriginals(), 3u);
}

// Two copies with one upload.dir and different working directories: what one stores the
// other serves, under the answered url's path when publicBaseUrl ends in /asset; "files" and
// "images" are made there, nothing is written in either working directory.
TEST(UploadEndpoints, SharedUploadDir) {
    WREN_REQUIRE_STACK();
    wren::test::TempDir shared, spool;
    const std::string yaml = "publicBaseUrl: 'http://wren.test/asset'\nupload: {dir: '" + shared.Path().string() +
                             "/'}\n";
    auto a = WrenService::Start("up_shared_a", Uploads::settings(yaml, spool));
    auto b = WrenService::Start("up_shared_b", Uploads::settings(yaml, spool));
    ASSERT_TRUE(a && b) << "wren did not start";
    ASSERT_NE(a->Dir(), b->Dir());
    const std::vector<std::pair<std::string, std::string>> token{{"Authorization", "Bearer " + EditorToken()},
                                                                 {"Content-Type", formType()}};

    const std::string bytes = wren::test::images::Make(50, 40, ".png");
    auto r = a->Http().Send({"POST", "/upload/image", token, formBody({{"image", "shot.png", bytes}})});
    ASSERT_TRUE(r);
    const json image = json::parse(r->body)["result"];
    const std::string path = image["path"];
    ASSERT_TRUE(path.starts_with("images/")) << r->body;
    EXPECT_EQ(image["url"], "http://wren.test/asset/" + path);
    EXPECT_EQ(wren::test::TempDir::Read(shared.Path() / path), bytes);
    // The url's path is the route that serves it, on the other copy too.
    const std::string route = std::string(image["url"]).substr(std::string_view("http://wren.test").size());
    for (WrenService* copy : {a.get(), b.get()}) {
        auto served = copy->Http().Get(route);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->status, 200) << route;
        EXPECT_EQ(served->body, bytes) << route;
    }

    // "files" is missing in the shared folder: made by the first file.
    ASSERT_FALSE(fs::exists(shared.Path() / "files"));
    r = b->Http().Send({"POST", "/upload/file", token, formBody({{"file", "notes.txt", "shared"}})});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body,
              R"({"errorNo":200,"result":{"path":"files/notes.txt","url":"http://wren.test/asset/files/notes.txt"},)"
              R"("errorDesc":""})");
    EXPECT_EQ(wren::test::TempDir::Read(shared.Path() / "files/notes.txt"), "shared");
    for (WrenService* copy : {a.get(), b.get()}) {
        EXPECT_FALSE(fs::exists(copy->Dir() / "files"));
        EXPECT_FALSE(fs::exists(copy->Dir() / "images"));
    }
}

// The policy answer: key forms, refusals, the policy's conditions, Base64 and signature;
// the secret key is never shown.
TEST(UploadEndpoints, Policy) {
    WREN_START_UPLOADS(u, "up_policy", kObsYaml);
    const auto policy = [&](const std::string& body) {
        std::vector<std::pair<std::string, std::string>> h{{"Authorization", "Bearer " + EditorToken()}};
        auto r = u.svc->Http().Post("/upload/policy", body, h);
        EXPECT_TRUE(r && r->status == 200);
        return r ? nlohmann::ordered_json::parse(r->body, nullptr, false) : nlohmann::ordered_json();
    };
    const std::pair<std::string, std::string> refused[] = {
        {R"({"Key":5})", "参数解析错误!"},
        {"", "参数解析错误!"},
        {"[1]", "参数解析错误!"},
        {"null", "上传文件的key不能为空"},
        {R"({"Key":" \t"})", "上传文件的key不能为空"},
        {R"({"Key":null})", "上传文件的key不能为空"},
    };
    for (const auto& [body, desc] : refused) {
        const auto r = policy(body);
        EXPECT_EQ(r.dump(), nlohmann::ordered_json({{"errorNo", 500}, {"result", nullptr}, {"errorDesc", desc}}).dump())
            << body;
    }

    for (const std::string member : {"Key", "KEY", "key"}) {
        const auto r = policy(R"({")" + member + R"(":"  up/a \"b\" \\c.png "})");
        ASSERT_EQ(r["errorNo"], 200) << r.dump();
        const auto& res = r["result"];
        std::vector<std::string> keys;
        for (const auto& [k, v] : res.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"accessKeyId", "host", "key", "originPolicy", "policy", "saveType",
                                                  "signature"}));
        EXPECT_EQ(res["accessKeyId"], "AK-e2e");
        EXPECT_EQ(res["host"], "https:// photos .obs.example.com");
        EXPECT_EQ(res["key"], R"(  up/a "b" \c.png )");
        EXPECT_EQ(res["saveType"], "obs");
        const std::string origin = res["originPolicy"];
        EXPECT_EQ(wren::crypto::Base64StdDecode(res["policy"].get<std::string>()), origin);
        const std::string p = res["policy"];
        const auto mac = wren::crypto::HmacSha1("sk-e2e-secret", p);
        EXPECT_EQ(res["signature"], wren::crypto::Base64StdEncode(
                                        std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())));

        // Without the comma after the last condition the policy is JSON: three conditions,
        // the key trimmed, the expiry ten minutes ahead.
        ASSERT_TRUE(origin.ends_with(",]}")) << origin;
        const json parsed = json::parse(origin.substr(0, origin.size() - 3) + "]}", nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << origin;
        EXPECT_EQ(parsed["conditions"], json::parse(R"([{"x-obs-acl":"public-read"},{"bucket":"photos"},)"
                                                    R"({"key":"up/a \"b\" \\c.png"}])"));
        std::tm tm{};
        const std::string expiry = parsed["expiration"];
        ASSERT_TRUE(strptime(expiry.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) << expiry;
        const auto ahead = timegm(&tm) - std::time(nullptr);
        EXPECT_GE(ahead, 595);
        EXPECT_LE(ahead, 600);
    }
    const std::string out = u.svc->Stdout() + wren::test::TempDir::Read(u.svc->Dir() / "log/wren.log");
    EXPECT_EQ(out.find("sk-e2e-secret"), std::string::npos);
}

// Behind the token by default: refused before the body is kept, nothing written.
TEST(UploadEndpoints, TokenRequired) {
    WREN_START_UPLOADS(u, "up_token", kObsYaml);
    u.withToken = false;
    for (const char* target : {"/upload/file", "/upload/image"}) {
        auto r = u.post(target, formBody({{"file", "t.png", content(2 << 20)}, {"image", "t.png", "x"}}));
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(json::parse(r->body)["errorNo"], 401) << target;
        u.expectSpoolEmpty(target);
    }
    auto r = u.svc->Http().Post("/upload/policy", R"({"key":"k"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["errorNo"], 401);
    EXPECT_TRUE(u.listing("files").empty());
    EXPECT_FALSE(fs::exists(u.svc->Dir() / "images"));
}

// access.openUploads re-opens the routes; the public address is used as it stands, and a
// missing object-storage endpoint refuses the policy.
TEST(UploadEndpoints, OpenUploadsAndAddressForms) {
    struct Case {
        const char* claim;
        std::string baseUrl, wantFileUrl, wantImagePrefix;
    };
    const Case cases[] = {
        {"a base ending in a slash doubles it", "'http://cdn.test/'", "http://cdn.test//files/o.txt",
         "http://cdn.test//images/"},
        {"an empty base gives a rooted path", "''", "/files/o.txt", "/images/"},
    };
    for (const Case& c : cases) {
        WREN_START_UPLOADS(u, "up_open",
                           "publicBaseUrl: " + c.baseUrl + "\naccess: {openUploads: true}\nobs: {endpoint: ' '}\n");
        u.withToken = false;
        const json f = u.upload("/upload/file", {{"file", "o.txt", "open"}});
        EXPECT_EQ(f["result"]["url"], c.wantFileUrl) << c.claim << f.dump();
        EXPECT_EQ(u.stored("files/o.txt"), "open");
        const json i = u.upload("/upload/image", {{"image", "o.png", wren::test::images::Make(20, 10, ".png")}});
        EXPECT_TRUE(i["result"]["url"].get<std::string>().starts_with(c.wantImagePrefix)) << c.claim << i.dump();
        auto p = u.svc->Http().Post("/upload/policy", R"({"key":"k"})");
        ASSERT_TRUE(p);
        EXPECT_EQ(p->body, R"({"errorNo":500,"result":null,"errorDesc":"创建ObsClient 失败!"})");
    }
}

// Small file parts past the form's 4 MiB in memory each wait in the spool: within
// http.maxSpoolFiles at once, one more refuses the form and closes its spool files before
// the rest of the body is read; http.maxFormParts bounds the parts. Each form is sent but
// for its closing line, the spool counted once the service has read all of it, then closed.
TEST(UploadEndpoints, SpoolFilesPerFormBounded) {
    WREN_REQUIRE_STACK();
    Uploads u;
    constexpr int kBound = 8;
    u.svc = WrenService::Start("up_bound", {.yaml = kObsYaml,
                                            .http = fmt::format("spoolDir: '{}', maxSpoolFiles: {}, maxFormParts: 1200",
                                                                u.spool->Path().string(), kBound)});
    ASSERT_TRUE(u.svc) << "wren did not start";
    fs::create_directory(u.svc->Dir() / "files");

    // 4 MiB in memory, then 995 one-byte files: what a thousand descriptors took before.
    std::vector<Part> manySmall;
    for (int i = 0; i < 4; ++i) manySmall.push_back({fmt::format("pad{}", i), "pad.bin", content(1 << 20, char(i))});
    for (int i = 0; i < 995; ++i) manySmall.push_back({fmt::format("f{}", i), fmt::format("f{}.bin", i), "x"});
    manySmall.push_back({"file", "real.txt", "real"});
    std::vector<Part> atBound;
    for (int i = 0; i < kBound; ++i) atBound.push_back({fmt::format("big{}", i), "big.bin", content(3 << 19, char(i))});
    atBound.push_back({"file", "bound.txt", "bound"});
    // 1200 parts with the file (past the default of 1000), then one more.
    std::vector<Part> manyValues;
    for (int i = 0; i < 1199; ++i) manyValues.push_back({fmt::format("v{}", i), "", "1"});
    manyValues.push_back({"file", "values.txt", "values"});
    std::vector<Part> tooManyValues = manyValues;
    tooManyValues.insert(tooManyValues.begin(), {"v", "", "1"});

    const struct {
        const char* claim;
        const std::vector<Part>& parts;
        std::string wantDesc;  // empty: stored
        int openWhenRead;      // spool files open once the service has read all but the close
    } cases[] = {
        {"many small files past the memory budget are refused", manySmall, "http: too many multipart files spooled", 0},
        {"files at the bound are stored", atBound, "", kBound},
        {"parts up to http.maxFormParts are stored", manyValues, "", 0},
        {"one part more is refused", tooManyValues, "http: too many multipart parts", 0},
    };
    for (const auto& c : cases) {
        const std::string body = formBody(c.parts);
        const std::string closing = fmt::format("--{}--\r\n", kBoundary);
        RawConnection conn(u.svc->Port());
        ASSERT_TRUE(conn.Connected()) << c.claim;
        std::atomic<bool> sending{true};
        std::atomic<int> peak{0};
        std::thread sampler([&] {
            while (sending) peak = std::max(peak.load(), u.openSpoolFiles());
        });
        conn.Send(
            fmt::format("POST /upload/file HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n"
                        "Content-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                        EditorToken(), formType(), body.size()));
        conn.Send(std::string_view(body).substr(0, body.size() - closing.size()));
        bool read = false;
        for (int i = 0; i < 500 && !(read = conn.AllRead()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sending = false;
        sampler.join();
        EXPECT_TRUE(read) << c.claim << ": the service did not read the body";
        // Files open as the worker pool writes them, just behind the reading.
        EXPECT_TRUE(u.awaitOpenIn(u.spool->Path(), c.openWhenRead)) << c.claim << ": " << u.openSpoolFiles();
        EXPECT_LE(peak.load(), kBound) << c.claim;

        conn.Send(closing);
        const std::string answer = conn.ReadToEnd();
        const std::string payload = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
        if (c.wantDesc.empty()) EXPECT_EQ(json::parse(payload, nullptr, false)["errorNo"], 200) << c.claim << answer;
        else
            EXPECT_EQ(payload, R"({"errorNo":500,"result":null,"errorDesc":")" + c.wantDesc + R"("})")
                << c.claim << answer;
        u.expectSpoolEmpty(c.claim);
    }
    EXPECT_EQ(u.listing("files"), (std::vector<std::string>{"bound.txt", "values.txt"}));
}

// An image upload that ends at any stage, by the client going or by a refused part, leaves
// nothing in "images": neither the stored file nor its unnamed pending one (which the
// service holds open in that folder while the part arrives), nor a spool file.
TEST(UploadEndpoints, InterruptedAtEveryStage) {
    WREN_START_UPLOADS(u, "up_stages", kObsYaml);
    const fs::path images = u.svc->Dir() / "images";
    fs::create_directory(images);
    // A real image, then bytes a decoder never reads (it stops at the image's end).
    const std::string image = wren::test::images::Make(60, 40, ".png") + content(3 << 20, 9);
    const std::string imagePart = fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"shot.png\"\r\n\r\n{}\r\n", kBoundary,
        image);
    const std::string valuePart = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n",
                                              kBoundary);
    const std::string closing = fmt::format("--{}--\r\n", kBoundary);
    const std::string whole = imagePart + valuePart + closing;
    const std::string bigHeaders = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"x\"\r\nX: {}\r\n\r\n",
                                               kBoundary, std::string(20000, 'h'));
    const struct {
        const char* claim;
        std::string sent;      // of the body, before the client goes (or the service refuses)
        bool streaming;        // the image part has reached its folder when the client goes
        std::string wantDesc;  // empty: the client goes unanswered
    } cases[] = {
        {"the head only", "", false, ""},
        {"mid-part", imagePart.substr(0, 2 << 20), true, ""},
        {"after the whole image part", imagePart + valuePart.substr(0, 20), true, ""},
        {"before the closing boundary", imagePart + valuePart, true, ""},
        {"a part refused after the image", imagePart + bigHeaders + closing, false,
         "http: multipart part headers too large"},
        {"an image of a refused type",
         fmt::format("--{}\r\nContent-Disposition: form-data; name=\"image\"; "
                     "filename=\"shot.bmp\"\r\n\r\n{}\r\n{}",
                     kBoundary, image, closing),
         false, "只支持jpg/jpeg/png/webp/gif图片上传"},
    };
    for (const auto& c : cases) {
        std::optional<RawConnection> conn;
        conn.emplace(u.svc->Port());
        ASSERT_TRUE(conn->Connected()) << c.claim;
        conn->Send(
            fmt::format("POST /upload/image HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n"
                        "Content-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                        EditorToken(), formType(), c.wantDesc.empty() ? whole.size() : c.sent.size()));
        conn->Send(c.sent);
        if (c.wantDesc.empty()) {
            bool read = false;
            for (int i = 0; i < 500 && !(read = conn->AllRead()); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(read) << c.claim << ": the service did not read what was sent";
            if (c.streaming) {
                EXPECT_TRUE(u.awaitOpenIn(images, 1)) << c.claim << ": the image is not written in its folder";
            }
        } else {
            const std::string answer = conn->ReadToEnd();
            EXPECT_TRUE(answer.ends_with(R"({"errorNo":500,"result":null,"errorDesc":")" + c.wantDesc + R"("})"))
                << c.claim << answer;
        }
        conn.reset();  // the client goes
        EXPECT_TRUE(u.awaitOpenIn(images, 0)) << c.claim << ": a file stays open in the folder";
        EXPECT_TRUE(u.listing("images").empty()) << c.claim << ": " << u.listing("images").front();
        u.expectSpoolEmpty(c.claim);
    }
    // The same form sent whole is stored, as the only original of the folder.
    const json r = u.upload("/upload/image", {{"image", "shot.png", image}, {"note", "", "hi"}});
    ASSERT_EQ(r["errorNo"], 200) << r.dump();
    EXPECT_EQ(u.imageOriginals(), 1u);
    EXPECT_TRUE(u.stored(r["result"]["path"]) == image);
}

// With one I/O thread, a large upload held open mid-body leaves the thread's other
// connections answered; the upload then completes whole.
TEST(UploadEndpoints, OtherConnectionsAnsweredDuringUpload) {
    WREN_REQUIRE_STACK();
    Uploads u;
    u.svc = WrenService::Start(
        "up_thread", {.yaml = kObsYaml, .http = fmt::format("spoolDir: '{}', ioThreads: 1", u.spool->Path().string())});
    ASSERT_TRUE(u.svc) << "wren did not start";
    const fs::path images = u.svc->Dir() / "images";
    fs::create_directory(images);
    const std::string image = wren::test::images::Make(80, 60, ".jpg") + content(48 << 20, 4);
    const std::string body = formBody({{"image", "large.jpg", image}});
    RawConnection conn(u.svc->Port());
    ASSERT_TRUE(conn.Connected());
    conn.Send(
        fmt::format("POST /upload/image HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n"
                    "Content-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                    EditorToken(), formType(), body.size()));
    const size_t half = body.size() / 2;
    conn.Send(std::string_view(body).substr(0, half));
    bool read = false;
    for (int i = 0; i < 500 && !(read = conn.AllRead()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(read) << "the service did not read the first half";
    ASSERT_TRUE(u.awaitOpenIn(images, 1)) << "the image is not written in its folder";

    for (int i = 0; i < 3; ++i) {
        const auto health = u.svc->Http().Get("/healthz");
        ASSERT_TRUE(health) << "no answer while the upload is open";
        EXPECT_EQ(health->status, 200);
        EXPECT_EQ(health->body, R"({"status":"up","checks":{"process":"up"}})");
    }

    conn.Send(std::string_view(body).substr(half));
    const std::string answer = conn.ReadToEnd();
    const json r = json::parse(answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4)), nullptr, false);
    ASSERT_EQ(r["errorNo"], 200) << answer;
    EXPECT_EQ(u.imageOriginals(), 1u);
    EXPECT_TRUE(u.stored(r["result"]["path"]) == image);
    u.expectSpoolEmpty("after the upload");
}
