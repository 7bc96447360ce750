// What a revision costs on the write path, on loopback against the stack (scripts/stack
// up): the same writes sent to two copies, revisions on and off (each on its own database
// of the same FerretDB), one connection, one write at a time, in alternating rounds: median
// latency, wren's CPU time per write (its threads' run time from /proc/PID/task/*/schedstat)
// and the database's (FerretDB's, from WREN_STACK_DIR/ferretdb.pid, shared by both sides and
// by anything else using that server, so only meaningful on a quiet stack).
// Usage: build/bench_revision_cost [writes per round] [rounds]
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "bench_child.hpp"
#include "relay/http_client.hpp"
#include "util/crypto.hpp"

using namespace wren;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

// An unset variable reads as empty, since a std::string must not be built from a null pointer.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Signs claims that expire ten hours (36000 seconds) from now, with the same key that start writes
// into each copy's jwt section; the two must change together.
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

// Set at the top of main, before start uses it.
std::string gWren;  // build/wren, beside this program

// Writes a configuration for one copy, launches it and waits until it answers. The name goes into
// the file names and the database name, so it must differ between copies.
Copy start(const std::string& dir, const std::string& name, const std::string& extra) {
    Copy c;
    c.port = bench::FreePort();
    const std::string conf = dir + "/" + name + ".yaml";
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before the child is launched.
    std::ofstream(conf) << fmt::format(
        "port: {}\njwt: {{realm: bench, key: bench-key}}\nlog: {{fileName: {}/{}.log, level: 0, serviceName: wren}}\n"
        "configer: {{mongo: wren.mongo, redis: wren.redis}}\nnats: {{url: '{}', maxReconnect: -1, reconnDelaySecond: "
        "1}}\n{}",
        c.port, dir, name, env("WREN_STACK_NATS"), extra);
    ::setenv("MONGO", (env("WREN_STACK_MONGO") + fmt::format("/bench_rev_{}_{}?", name, ::getpid())).c_str(), 1);
    // MONGO is set in this process just before the launch, and the next start overwrites it, so
    // copies are started one after another.
    c.child = std::make_unique<bench::Child>(std::vector<std::string>{gWren, "-conf", conf});
    c.base = fmt::format("http://127.0.0.1:{}", c.port);
    // Polls up to 200 times with 50 ms between, about ten seconds plus the requests' own time. The
    // copy is returned even if it never answered; main finds that out from its first create.
    for (int i = 0; i < 200; ++i) {
        if (auto r = relay::Send({.Method = "GET", .Url = c.base + "/healthz"}); r && r->Status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return c;
}

// Sums the first field of each thread's schedstat, its run time in nanoseconds, and returns
// seconds. Only threads alive at the moment count, and one whose file cannot be read is skipped.
double cpuSeconds(pid_t pid) {
    double ns = 0;
    for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
        std::ifstream in(t.path() / "schedstat");
        double run = 0;
        if (in >> run) ns += run;
    }
    return ns / 1e9;
}

// Takes a copy, so the caller's order survives the sort. The index is p times the size, cut to a
// whole number and capped at the last element: 300 values at 0.5 give index 150, 4 values give
// index 2, the upper of the middle pair. No values give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Signs a new token per request, so main builds the request before it starts the clock.
relay::OutRequest post(const Copy& c, const std::string& target, const std::string& body) {
    return {.Method = "POST",
            .Url = c.base + target,
            .Headers = {{"Authorization", "Bearer " + token()}, {"Content-Type", "application/json"}},
            .Body = body};
}

// Stays 0 when the file is missing or holds no number, and main then leaves out the database
// figures.
pid_t ferretPid() {
    std::ifstream in(env("WREN_STACK_DIR") + "/ferretdb.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// Parsing runs with exceptions off, so a body that is not JSON comes back as a discarded value,
// fails the object test and gives an empty id, as a failed request does.
std::string createdId(const Result<relay::OutResponse>& r) {
    if (!r) return "";
    const json j = json::parse(r->Body, nullptr, false);
    return j.is_object() && j["result"].is_string() ? j["result"].get<std::string>() : "";
}

struct Side {
    std::map<std::string, std::vector<double>> latency, cpu, dbCpu;  // by kind of write, a figure per round
};

}  // namespace

int main(int argc, char** argv) {
    gWren = (std::filesystem::absolute(argv[0]).parent_path() / "wren").string();
    const int writes = argc > 1 ? std::atoi(argv[1]) : 300;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
    // One variable stands for the whole stack environment having been loaded.
    if (env("WREN_STACK_NATS").empty()) {
        std::fputs("run eval \"$(scripts/stack env)\" first\n", stderr);
        return 2;
    }
    const std::string dir = std::filesystem::temp_directory_path() / fmt::format("bench_rev_{}", ::getpid());
    std::filesystem::create_directories(dir);
    // Both copies share the working directory, where only one may hold the search index.
    Copy on = start(dir, "on", "revisions: {enabled: true}\nsearch: {enabled: false}\n");
    Copy off = start(dir, "off", "revisions: {enabled: false}\nsearch: {enabled: false}\n");
    const pid_t db = ferretPid();
    // One banner per copy, the target of all its timed updates; an empty id also shows that the
    // copy is not working.
    const std::string onId = createdId(relay::Send(post(on, "/banner/create", R"({"name":"bench"})")));
    const std::string offId = createdId(relay::Send(post(off, "/banner/create", R"({"name":"bench"})")));
    if (onId.empty() || offId.empty()) {
        std::fputs("a copy did not answer a create\n", stderr);
        return 1;
    }

    std::map<bool, Side> sides;
    // Shared by both sides and never reset, so each update writes a new sort value and each timed
    // create a new name.
    int n = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            // Swaps the order every round: on then off in round 0, off then on in round 1, so
            // neither side always runs first.
            const bool revOn = (turn == 0) == (round % 2 == 0);
            const Copy& c = revOn ? on : off;
            const std::string& id = revOn ? onId : offId;
            Side& side = sides[revOn];
            for (const std::string kind : {"update", "create", "delete"}) {
                // The deletes remove what this round's creates made.
                std::vector<std::string> made;
                // Made before the CPU baselines are read, so these creates are not charged to the
                // deletes.
                if (kind == "delete") {
                    for (int i = 0; i < writes; ++i)
                        made.push_back(createdId(relay::Send(post(c, "/banner/create", R"({"name":"gone"})"))));
                }
                const double cpu0 = cpuSeconds(c.child->pid), db0 = db > 0 ? cpuSeconds(db) : 0;
                std::vector<double> lat;
                for (int i = 0; i < writes; ++i) {
                    relay::OutRequest req = kind == "update" ? post(c, "/banner/update",
                                                                    fmt::format(R"({{"_id":"{}","sort":{}}})", id, ++n))
                                            : kind == "create"
                                                ? post(c, "/banner/create", fmt::format(R"({{"name":"c{}"}})", ++n))
                                                : post(c, "/banner/delete/" + made[i], "");
                    const auto t0 = Clock::now();
                    auto r = relay::Send(req);
                    const auto t1 = Clock::now();
                    // A send that gives no response adds no latency.
                    if (r) lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                }
                side.latency[kind].push_back(percentile(lat, 0.5));
                // Seconds over the round become microseconds per write: 0.09 s over 300 writes is
                // 300.
                side.cpu[kind].push_back((cpuSeconds(c.child->pid) - cpu0) / writes * 1e6);
                if (db > 0) side.dbCpu[kind].push_back((cpuSeconds(db) - db0) / writes * 1e6);
            }
        }
    }

    // The lambda's string is a temporary that lives until printf returns, so its c_str() stays
    // valid for the call.
    std::printf("cores %u, load %s", std::thread::hardware_concurrency(),
                [] {
                    std::ifstream in("/proc/loadavg");
                    std::string l;
                    std::getline(in, l);
                    return l + "\n";
                }()
                    .c_str());
    const auto median = [](std::vector<double> v) { return percentile(std::move(v), 0.5); };
    for (const std::string kind : {"update", "create", "delete"}) {
        for (const bool revOn : {false, true}) {
            Side& s = sides[revOn];
            std::printf("%-6s revisions %-3s p50 latency us (per round):", kind.c_str(), revOn ? "on" : "off");
            for (double v : s.latency[kind]) std::printf(" %.0f", v);
            std::printf("   wren CPU us/write:");
            for (double v : s.cpu[kind]) std::printf(" %.0f", v);
            std::printf("   database CPU us/write:");
            for (double v : s.dbCpu[kind]) std::printf(" %.0f", v);
            std::printf("\n");
        }
        Side& a = sides[true];
        Side& b = sides[false];
        // Ratios of the medians over the rounds: 1.25 means a quarter more with revisions on. Both
        // sides fill dbCpu under the same condition, so testing one is enough, and 0.00 stands for
        // not measured.
        std::printf("%-6s on/off: latency %.2f, wren CPU %.2f, database CPU %.2f\n", kind.c_str(),
                    median(a.latency[kind]) / median(b.latency[kind]), median(a.cpu[kind]) / median(b.cpu[kind]),
                    b.dbCpu[kind].empty() ? 0.0 : median(a.dbCpu[kind]) / median(b.dbCpu[kind]));
    }
    std::filesystem::remove_all(dir);
    return 0;
}
