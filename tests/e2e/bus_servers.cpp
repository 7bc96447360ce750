#include "bus_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace wren::e2e {
namespace {

constexpr auto kReadyWait = std::chrono::seconds(10);

struct Socket {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::filesystem::path privateDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wren-bus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

}  // namespace

int FreePort() {
    Socket s;
    sockaddr_in a = loopback(0);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    socklen_t len = sizeof a;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

std::string FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "";
}

bool PortAccepts(int port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Socket s;
        sockaddr_in a = loopback(port);
        if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Result<LocalServer> LocalServer::Nats(int port) {
    const std::string bin = FindOnPath("nats-server");
    if (bin.empty()) return Fail("nats-server is not on PATH");
    const auto dir = privateDir();
    ProcOptions o{.binary = bin, .args = {"-js", "-a", "127.0.0.1", "-p", std::to_string(port), "-sd", dir.string()}};
    LocalServer s(std::move(o), port, dir);
    if (auto st = s.start(); !st) return Fail(st.error());
    return s;
}

Result<LocalServer> LocalServer::NatsWith(int port, std::vector<std::string> args) {
    const std::string bin = FindOnPath("nats-server");
    if (bin.empty()) return Fail("nats-server is not on PATH");
    const auto dir = privateDir();
    ProcOptions o{.binary = bin, .args = {"-a", "127.0.0.1", "-p", std::to_string(port)}};
    o.args.insert(o.args.end(), args.begin(), args.end());
    LocalServer s(std::move(o), port, dir);
    if (auto st = s.start(); !st) return Fail(st.error());
    return s;
}

Result<LocalServer> LocalServer::Redis(int port, std::vector<std::string> extra) {
    const std::string bin = FindOnPath("redis-server");
    if (bin.empty()) return Fail("redis-server is not on PATH");
    const auto dir = privateDir();
    ProcOptions o{.binary = bin,
                  .args = {"--bind", "127.0.0.1", "--port", std::to_string(port), "--dir", dir.string(), "--save", "",
                           "--appendonly", "no"}};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    LocalServer s(std::move(o), port, dir);
    if (auto st = s.start(); !st) return Fail(st.error());
    return s;
}

Result<LocalServer> LocalServer::Ferret(int port) {
    const char* tools = std::getenv("WREN_TOOLS");
    const char* home = std::getenv("HOME");
    const std::filesystem::path bin = tools
                                          ? std::filesystem::path(tools) / "bin/ferretdb"
                                          : std::filesystem::path(home ? home : "") / ".cache/wren-tools/bin/ferretdb";
    if (!std::filesystem::exists(bin)) return Fail(bin.string() + " is missing (scripts/install-deps)");
    const auto dir = privateDir();
    ProcOptions o{.binary = bin.string(),
                  .args = {"--handler=sqlite", "--sqlite-url=file:" + dir.string() + "/",
                           "--listen-addr=127.0.0.1:" + std::to_string(port), "--state-dir=-", "--telemetry=disable",
                           "--debug-addr=-", "--log-level=warn"}};
    LocalServer s(std::move(o), port, dir);
    if (auto st = s.start(); !st) return Fail(st.error());
    return s;
}

Result<LocalServer> LocalServer::Configer(const std::string& natsUrl, const std::filesystem::path& settings) {
    ProcOptions o{.binary = std::string(WREN_BINARY_DIR) + "/configer",
                  .args = {"--nats", natsUrl, "--settings", settings.string()}};
    LocalServer s(std::move(o), 0, {});
    if (auto st = s.start(); !st) return Fail(st.error());
    return s;
}

Status LocalServer::start() {
    auto p = Process::Start(opts_);
    if (!p) return Fail(p.error());
    proc_.emplace(std::move(*p));
    const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
    for (;;) {
        const bool ready = port_ == 0 ? proc_->WaitForOutput("configer ready", std::chrono::milliseconds(0))
                                      : PortAccepts(port_, std::chrono::milliseconds(0));
        if (ready) return {};
        const bool ended = proc_->WaitFor(std::chrono::milliseconds(0)).has_value();
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            return Fail(opts_.binary + " did not come up: " + proc_->Stdout() + proc_->Stderr());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string LocalServer::Stop() {
    if (!proc_) return "";
    proc_->Signal(SIGTERM);
    auto r = proc_->WaitFor(std::chrono::seconds(5));
    if (!r) {
        proc_->Signal(SIGKILL);
        r = proc_->WaitFor(std::chrono::seconds(5));
    }
    proc_.reset();
    return r ? r->out + r->err : "";
}

Status LocalServer::Restart() {
    Stop();
    return start();
}

LocalServer::~LocalServer() {
    proc_.reset();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

}  // namespace wren::e2e
