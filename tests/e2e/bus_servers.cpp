#include "bus_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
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

Result<LocalServer> LocalServer::launch(Options options, int port, std::filesystem::path dir) {
    LocalServer s(std::move(options), std::move(dir));
    if (port != kChoosePort) {
        s.port_ = port;
        if (auto st = s.start(); !st) return Fail(st.error());
        return s;
    }
    // Between FreePort and the server's bind another process may take the port.
    constexpr int kTries = 5;
    for (int i = 1;; ++i) {
        s.port_ = FreePort();
        bool taken = false;
        auto st = s.start(&taken);
        if (st) return s;
        if (!taken || i == kTries) return Fail(st.error());
    }
}

Result<LocalServer> LocalServer::Nats(int port) {
    const std::string bin = FindOnPath("nats-server");
    if (bin.empty()) return Fail("nats-server is not on PATH");
    const auto dir = privateDir();
    return launch(
        [bin, dir](int p) {
            return ProcOptions{.binary = bin,
                               .args = {"-js", "-a", "127.0.0.1", "-p", std::to_string(p), "-sd", dir.string()}};
        },
        port, dir);
}

Result<LocalServer> LocalServer::NatsWith(int port, std::vector<std::string> args) {
    const std::string bin = FindOnPath("nats-server");
    if (bin.empty()) return Fail("nats-server is not on PATH");
    return launch(
        [bin, args](int p) {
            ProcOptions o{.binary = bin, .args = {"-a", "127.0.0.1", "-p", std::to_string(p)}};
            o.args.insert(o.args.end(), args.begin(), args.end());
            return o;
        },
        port, privateDir());
}

Result<LocalServer> LocalServer::Redis(int port, std::vector<std::string> extra) {
    const std::string bin = FindOnPath("redis-server");
    if (bin.empty()) return Fail("redis-server is not on PATH");
    const auto dir = privateDir();
    return launch(
        [bin, dir, extra](int p) {
            ProcOptions o{.binary = bin,
                          .args = {"--bind", "127.0.0.1", "--port", std::to_string(p), "--dir", dir.string(), "--save",
                                   "", "--appendonly", "no"}};
            o.args.insert(o.args.end(), extra.begin(), extra.end());
            return o;
        },
        port, dir);
}

Result<LocalServer> LocalServer::Ferret(int port) {
    const char* tools = std::getenv("WREN_TOOLS");
    const char* home = std::getenv("HOME");
    const std::filesystem::path bin = tools
                                          ? std::filesystem::path(tools) / "bin/ferretdb"
                                          : std::filesystem::path(home ? home : "") / ".cache/wren-tools/bin/ferretdb";
    if (!std::filesystem::exists(bin)) return Fail(bin.string() + " is missing (scripts/install-deps)");
    const auto dir = privateDir();
    return launch(
        [bin, dir](int p) {
            return ProcOptions{.binary = bin.string(),
                               .args = {"--handler=sqlite", "--sqlite-url=file:" + dir.string() + "/",
                                        "--listen-addr=127.0.0.1:" + std::to_string(p), "--state-dir=-",
                                        "--telemetry=disable", "--debug-addr=-", "--log-level=warn"}};
        },
        port, dir);
}

Result<LocalServer> LocalServer::Configer(const std::string& natsUrl, const std::filesystem::path& settings) {
    LocalServer s(
        [natsUrl, settings](int) {
            return ProcOptions{.binary = std::string(WREN_BINARY_DIR) + "/configer",
                               .args = {"--nats", natsUrl, "--settings", settings.string()}};
        },
        {});
    if (auto st = s.start(); !st) return Fail(st.error());
    return s;
}

Status LocalServer::start(bool* taken) {
    const ProcOptions opts = options_(port_);
    auto p = Process::Start(opts);
    if (!p) return Fail(p.error());
    proc_.emplace(std::move(*p));
    const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
    for (;;) {
        const bool ready = port_ == 0 ? proc_->WaitForOutput("configer ready", std::chrono::milliseconds(0))
                                      : PortAccepts(port_, std::chrono::milliseconds(0));
        // Whoever else listens on a taken port answers too: ready is ours only while ours runs.
        const bool ended = proc_->WaitFor(std::chrono::milliseconds(0)).has_value();
        if (ready && !ended) return {};
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            std::string said = proc_->Stdout() + proc_->Stderr();
            if (taken) {
                std::string lower = said;
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                *taken = ended && lower.find("address already in use") != std::string::npos;
            }
            proc_.reset();
            return Fail(opts.binary + " did not come up: " + said);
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
