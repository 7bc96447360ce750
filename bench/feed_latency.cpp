// The change feed's cost and speed on loopback, against the stack (scripts/stack up):
//  - a write (POST /banner/update, one connection, one at a time) with the feed on against
//    the same copy's twin with it off, in alternating rounds: median latency and wren's CPU
//    time per write (its threads' run time from /proc/PID/task/*/schedstat);
//  - from a write's answer to its webhook's arrival and to its purge's arrival (p50, p99),
//    at receivers of this program's own;
//  - the events per second the publisher sends while writes come from 16 connections.
// Usage: build/bench_feed_latency [writes per round] [rounds]
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "bench_child.hpp"
#include "relay/http_client.hpp"
#include "util/crypto.hpp"

using namespace wren;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

// Records when each request arrives, keyed by what `key` reads from it.
class Receiver {
public:
    explicit Receiver(std::function<std::string(const bhttp::request<bhttp::string_body>&)> key)
        : key_(std::move(key)), acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] {
            for (;;) {
                net::ip::tcp::socket s(io_);
                beast::error_code ec;
                acceptor_.accept(s, ec);
                if (ec) return;
                std::thread([this, s = std::move(s)]() mutable {
                    beast::flat_buffer buf;
                    for (;;) {
                        bhttp::request<bhttp::string_body> req;
                        beast::error_code ec2;
                        bhttp::read(s, buf, req, ec2);
                        if (ec2) return;
                        {
                            std::lock_guard lock(mu_);
                            at_[key_(req)] = Clock::now();
                        }
                        cv_.notify_all();
                        bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
                        res.keep_alive(req.keep_alive());
                        res.prepare_payload();
                        bhttp::write(s, res, ec2);
                        if (ec2 || !req.keep_alive()) return;
                    }
                }).detach();
            }
        });
        thread_.detach();
    }
    int Port() const { return acceptor_.local_endpoint().port(); }
    // When `key` arrived; waits at most 10 s.
    std::optional<Clock::time_point> Wait(const std::string& key) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return at_.contains(key); });
        auto it = at_.find(key);
        if (it == at_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::function<std::string(const bhttp::request<bhttp::string_body>&)> key_;
    net::io_context io_;
    net::ip::tcp::acceptor acceptor_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Clock::time_point> at_;
    std::thread thread_;
};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string token() {
    const std::string head = crypto::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
    const std::string body = crypto::Base64UrlEncode(
        fmt::format(R"({{"id":"bench","state":1,"exp":{}}})", std::time(nullptr) + 36000));
    const auto mac = crypto::HmacSha256("bench-key", head + "." + body);
    return head + "." + body + "." +
           crypto::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

struct Copy {
    int port;
    std::unique_ptr<bench::Child> child;
    std::string base;
};

std::string gWren;  // build/wren, beside this program

Copy start(const std::string& dir, const std::string& name, const std::string& extra) {
    Copy c;
    c.port = bench::FreePort();
    const std::string conf = dir + "/" + name + ".yaml";
    std::ofstream(conf) << fmt::format(
        "port: {}\njwt: {{realm: bench, key: bench-key}}\nlog: {{fileName: {}/{}.log, level: 0, serviceName: wren}}\n"
        "configer: {{mongo: wren.mongo, redis: wren.redis}}\nnats: {{url: '{}', maxReconnect: -1, reconnDelaySecond: "
        "1}}\n{}",
        c.port, dir, name, env("WREN_STACK_NATS"), extra);
    ::setenv("MONGO", (env("WREN_STACK_MONGO") + "/bench_feed_" + name + "?").c_str(), 1);
    c.child = std::make_unique<bench::Child>(std::vector<std::string>{gWren, "-conf", conf});
    c.base = fmt::format("http://127.0.0.1:{}", c.port);
    for (int i = 0; i < 200; ++i) {
        if (auto r = relay::Send({.Method = "GET", .Url = c.base + "/healthz"}); r && r->Status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return c;
}

double cpuSeconds(pid_t pid) {
    double ns = 0;
    for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
        std::ifstream in(t.path() / "schedstat");
        double run = 0;
        if (in >> run) ns += run;
    }
    return ns / 1e9;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

relay::OutRequest post(const Copy& c, const std::string& target, const std::string& body) {
    return {.Method = "POST",
            .Url = c.base + target,
            .Headers = {{"Authorization", "Bearer " + token()}, {"Content-Type", "application/json"}},
            .Body = body};
}

std::string createBanner(const Copy& c) {
    auto r = relay::Send(post(c, "/banner/create", R"({"name":"bench"})"));
    return r ? json::parse(r->Body)["result"].get<std::string>() : "";
}

}  // namespace

int main(int argc, char** argv) {
    gWren = (std::filesystem::absolute(argv[0]).parent_path() / "wren").string();
    const int writes = argc > 1 ? std::atoi(argv[1]) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (env("WREN_STACK_NATS").empty()) {
        std::fputs("run eval \"$(scripts/stack env)\" first\n", stderr);
        return 2;
    }
    const std::string dir = std::filesystem::temp_directory_path() / fmt::format("bench_feed_{}", ::getpid());
    std::filesystem::create_directories(dir);
    Receiver hooks([](const auto& req) { return json::parse(req.body()).value("recordId", ""); });
    Receiver purges([](const auto& req) { return std::string(req["xkey-purge"]); });
    std::ofstream(dir + "/hooks.json") << json{
        {"endpoints",
         {{{"name", "bench"},
           {"url", fmt::format("http://127.0.0.1:{}/", hooks.Port())},
           {"subjects", {fmt::format("benchfeed{}.>", ::getpid())}},
           {"secret", "whsec_YmVuY2g="}}}}}.dump();
    const std::string stream = fmt::format("BENCHFEED{}", ::getpid());
    Copy on = start(dir, "on",
                    fmt::format("feed: {{stream: {}, subject: benchfeed{}}}\nwebhooks: {{file: '{}/hooks.json'}}\n"
                                "cdn: {{purgeUrl: 'http://127.0.0.1:{}/', purgeConsumer: {}}}\n",
                                stream, ::getpid(), dir, purges.Port(), stream));
    Copy off = start(dir, "off", "feed: {enabled: false}\n");
    const std::string onId = createBanner(on), offId = createBanner(off);

    std::map<std::string, std::vector<double>> latency, cpu;
    std::vector<double> toHook, toPurge;
    int n = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            const bool feedOn = (side == 0) == (round % 2 == 0);
            const Copy& c = feedOn ? on : off;
            const std::string& id = feedOn ? onId : offId;
            const double cpu0 = cpuSeconds(c.child->pid);
            std::vector<double> lat;
            for (int i = 0; i < writes; ++i) {
                const auto t0 = Clock::now();
                auto r = relay::Send(post(c, "/banner/update", fmt::format(R"({{"_id":"{}","sort":{}}})", id, ++n)));
                const auto t1 = Clock::now();
                if (r) lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
            const double used = cpuSeconds(c.child->pid) - cpu0;
            latency[feedOn ? "on" : "off"].push_back(percentile(lat, 0.5));
            cpu[feedOn ? "on" : "off"].push_back(used / writes * 1e6);
        }
    }
    // From a create's answer to its webhook and its purge, one create at a time.
    for (int i = 0; i < writes; ++i) {
        auto r = relay::Send(post(on, "/banner/create", R"({"name":"lat"})"));
        const auto t1 = Clock::now();
        if (!r) continue;
        const std::string id = json::parse(r->Body)["result"].get<std::string>();
        if (auto hooked = hooks.Wait(id))
            toHook.push_back(std::chrono::duration<double, std::milli>(*hooked - t1).count());
        if (auto purged = purges.Wait(fmt::format("banner:{} banner-list", id)))
            toPurge.push_back(std::chrono::duration<double, std::milli>(*purged - t1).count());
    }
    // Events per second with writes from 16 connections at once, until the last is published.
    const auto published = [&] {
        auto m = relay::Send({.Method = "GET", .Url = on.base + "/metrics"});
        if (!m) return 0.0;
        const size_t at = m->Body.find("\nwren_feed_events_published_total ");
        return at == std::string::npos ? 0.0 : std::stod(m->Body.substr(at + 35));
    };
    const double before = published();
    const int burst = writes * 4;
    const auto b0 = Clock::now();
    std::vector<std::thread> writers;
    std::atomic<int> made{0};
    for (int t = 0; t < 16; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < burst / 16; ++i) {
                auto r = relay::Send(post(on, "/banner/create", R"({"name":"burst"})"));
                if (r && r->Status == 200 && r->Body.starts_with(R"({"errorNo":200,)")) ++made;
            }
        });
    for (auto& t : writers) t.join();
    const auto written = Clock::now();
    while (published() < before + made && Clock::now() - written < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double burstSeconds = std::chrono::duration<double>(Clock::now() - b0).count();
    const double writeSeconds = std::chrono::duration<double>(written - b0).count();

    std::printf("cores %u, load %s", std::thread::hardware_concurrency(),
                [] {
                    std::ifstream in("/proc/loadavg");
                    std::string l;
                    std::getline(in, l);
                    return l + "\n";
                }()
                    .c_str());
    for (const char* side : {"off", "on"}) {
        std::printf("feed %-3s  write p50 latency us (per round):", side);
        for (double v : latency[side]) std::printf(" %.0f", v);
        std::printf("   CPU us/write:");
        for (double v : cpu[side]) std::printf(" %.0f", v);
        std::printf("\n");
    }
    std::printf("answer -> webhook ms: p50 %.1f p99 %.1f (%zu)\n", percentile(toHook, 0.5), percentile(toHook, 0.99),
                toHook.size());
    std::printf("answer -> purge   ms: p50 %.1f p99 %.1f (%zu)\n", percentile(toPurge, 0.5), percentile(toPurge, 0.99),
                toPurge.size());
    std::printf(
        "burst: %d creates answered from 16 connections in %.2f s (%.0f writes/s); all published after %.2f s "
        "(%.0f events/s)\n",
        made.load(), writeSeconds, made / writeSeconds, burstSeconds, made / burstSeconds);
    std::filesystem::remove_all(dir);
    return 0;
}
