// A shared cache in front, for real: Varnish with the repository's VCL between the client
// and wren, and wren's purge consumer sending purges by key from the change feed. A write
// shows through the cache within a bounded poll; an untouched record stays cached.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "../support/temp_dir.hpp"
#include "support/wren_service.hpp"

using namespace wren::e2e;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kVarnishd = "/usr/sbin/varnishd";

// A loopback port free at this moment.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// varnishd in the foreground with the repository's VCL and a backend file naming wren.
class Varnish {
public:
    Varnish(int port, int backendPort) : port_(port) {
        dir_.Write(
            "vcl/backend.vcl",
            fmt::format("backend default {{\n    .host = \"127.0.0.1\";\n    .port = \"{}\";\n}}\n", backendPort));
        auto p = Process::Start(
            {.binary = kVarnishd,
             .args = {"-F", "-n", (dir_.Path() / "work").string(), "-a", fmt::format("127.0.0.1:{}", port), "-f",
                      std::string(WREN_SOURCE_DIR) + "/config/varnish/wren.vcl", "-p",
                      "vcl_path=" + (dir_.Path() / "vcl").string() + ":" + WREN_SOURCE_DIR + "/config/varnish", "-s",
                      "malloc,16m", "-T", "none", "-j", "none"}});
        EXPECT_TRUE(p) << (p ? "" : p.error().Text());
        if (p) proc_.emplace(std::move(*p));
        http_ = std::make_unique<HttpClient>("127.0.0.1", port);
    }
    // Up once it answers a request (through to wren).
    bool Ready() {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (auto r = http_->Get("/healthz"); r && r->status == 200) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    HttpClient& Http() { return *http_; }
    std::string Output() const { return proc_ ? proc_->Stdout() + proc_->Stderr() : ""; }

private:
    int port_;
    wren::test::TempDir dir_;
    std::optional<Process> proc_;
    std::unique_ptr<HttpClient> http_;
};

// The object a hit was served from ("X-Varnish: <request> <object>"); empty on a miss.
std::string cachedObject(const HttpResponse& r) {
    const std::string x(r.Header("x-varnish"));
    const size_t blank = x.find(' ');
    return blank == std::string::npos ? "" : x.substr(blank + 1);
}

// Polls the copy's purge count until it reaches `n` (at most 20 s).
bool purgedAtLeast(WrenService& svc, int n) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        const auto m = svc.Http().Get("/metrics");
        const size_t at = m ? m->body.find("\nwren_cdn_purges_total ") : std::string::npos;
        if (at != std::string::npos && std::stod(m->body.substr(at + 23)) >= n) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string created(WrenService& svc, const std::string& target, const std::string& body) {
    const auto r = svc.PostAsEditor(target, body);
    if (!r) return "";
    const json j = json::parse(r->body, nullptr, false);
    return j.is_object() && j["result"].is_string() ? j["result"].get<std::string>() : "";
}

}  // namespace

// The content reads name what they depend on, and say s-maxage, only when set: by default
// their heads are as before.
TEST(Cdn, HeadersOnlyWhenSet) {
    WREN_START_SERVICE(plain, "cdn_plain");
    WREN_START_SERVICE(
        named, "cdn_named",
        WrenExtras{.yaml = "cdn: {surrogateKeys: true, sharedMaxAgeSecond: 30}\nfeed: {enabled: false}\n"});
    const std::string cat = created(named, "/category/create", R"({"name":"c"})");
    const std::string art = created(named, "/article/create", fmt::format(R"({{"title":"a","cid":"{}"}})", cat));
    ASSERT_FALSE(art.empty());
    const auto before = plain.Http().Get("/article/list");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->Header("surrogate-key"), "");
    EXPECT_EQ(before->Header("cache-control"), "no-cache");

    const struct {
        std::string claim, target, keys, cacheControl;
    } rows[] = {
        {"an article names itself and its category", "/article/detail/" + art,
         fmt::format("article article:{} category:{}", art, cat), "public, max-age=0, s-maxage=30"},
        {"a list names the resource's lists", "/article/list", "article-list", "public, max-age=0, s-maxage=30"},
        {"a search is a list", "/article/search", "article-list", "public, max-age=0, s-maxage=30"},
        {"an article by category is a list of the category", "/article/detail/" + cat + "?type=category",
         fmt::format("article-list category:{}", cat), "public, max-age=0, s-maxage=30"},
        {"a failure is named but never kept", "/category/detail/65a000000000000000000009",
         "category category:65a000000000000000000009", "no-cache"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.claim);
        const auto r = named.Http().Get(row.target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Header("surrogate-key"), row.keys);
        EXPECT_EQ(r->Header("xkey"), row.keys);
        EXPECT_EQ(r->Header("cache-control"), row.cacheControl);
    }
}

// Through Varnish: a record read twice is a hit; after its update the cache answers the new
// version within a bounded poll (the purge came from the feed), while another record's
// kept answer is the same object as before.
TEST(Cdn, VarnishPurgedByKeyFromTheFeed) {
    WREN_REQUIRE_STACK();
    if (!std::filesystem::exists(kVarnishd)) GTEST_SKIP() << "varnishd is not installed";
    const int varnishPort = freePort();
    const std::string subject = UniqueName("cdnt");
    auto svc = WrenService::Start(
        "cdn_varnish",
        {.yaml = fmt::format("feed: {{enabled: true, stream: {}, subject: {}}}\n"
                             "cdn: {{surrogateKeys: true, sharedMaxAgeSecond: 300, purgeUrl: 'http://127.0.0.1:{}/', "
                             "purgeConsumer: {}}}\n",
                             UniqueName("CDN"), subject, varnishPort, subject)});
    ASSERT_TRUE(svc);
    Varnish varnish(varnishPort, svc->Port());
    ASSERT_TRUE(varnish.Ready()) << varnish.Output();

    const std::string changed = created(*svc, "/banner/create", R"({"name":"before"})");
    const std::string untouched = created(*svc, "/banner/create", R"({"name":"still"})");
    ASSERT_FALSE(changed.empty() || untouched.empty());
    // The creates' own purges are done before anything is kept.
    ASSERT_TRUE(purgedAtLeast(*svc, 2));
    std::string keptUntouched;
    for (const std::string& id : {changed, untouched}) {
        ASSERT_TRUE(varnish.Http().Get("/banner/detail/" + id));
        const auto again = varnish.Http().Get("/banner/detail/" + id);
        ASSERT_TRUE(again);
        EXPECT_FALSE(cachedObject(*again).empty()) << "a hit the second time";
        if (id == untouched) keptUntouched = cachedObject(*again);
    }

    ASSERT_TRUE(svc->PostAsEditor("/banner/update", fmt::format(R"({{"_id":"{}","name":"after"}})", changed)));
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::string name;
    while (std::chrono::steady_clock::now() < until) {
        const auto r = varnish.Http().Get("/banner/detail/" + changed);
        ASSERT_TRUE(r);
        name = json::parse(r->body)["result"]["name"];
        if (name == "after") break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(name, "after");
    const auto still = varnish.Http().Get("/banner/detail/" + untouched);
    ASSERT_TRUE(still);
    EXPECT_EQ(cachedObject(*still), keptUntouched) << "the untouched record is the object kept before";
}
