#pragma once
// Servers a bus test owns: its own nats-server or redis-server on a free loopback port
// (so it can stop and restart them), and the configuration service on such a bus.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace wren::e2e {

// A loopback port nobody listened on a moment ago (someone may take it before it is used:
// for a server of the test's own, let LocalServer choose).
int FreePort();
// The full path of a program on PATH ("" when missing).
std::string FindOnPath(const std::string& name);
// Whether something accepts TCP connections on the loopback port within `timeout`.
bool PortAccepts(int port, std::chrono::milliseconds timeout);

class LocalServer {
public:
    // Each server listens on `port`, or with kChoosePort on a free port of its own: one
    // another process took first is given up for the next.
    static constexpr int kChoosePort = 0;
    // nats-server (JetStream on, its store below a private folder).
    static Result<LocalServer> Nats(int port = kChoosePort);
    // nats-server with these arguments only beside the address and the port (no JetStream unless asked).
    static Result<LocalServer> NatsWith(int port, std::vector<std::string> args);
    // redis-server, with extra configuration arguments.
    static Result<LocalServer> Redis(int port = kChoosePort, std::vector<std::string> extra = {});
    // FerretDB (the stack's build, SQLite in a private folder).
    static Result<LocalServer> Ferret(int port = kChoosePort);
    // build/configer on `natsUrl` with `settings`.
    static Result<LocalServer> Configer(const std::string& natsUrl, const std::filesystem::path& settings);

    LocalServer(LocalServer&& o) noexcept
        : options_(std::move(o.options_)), port_(o.port_), dir_(std::exchange(o.dir_, {})), proc_(std::move(o.proc_)) {
        o.proc_.reset();
    }
    LocalServer& operator=(LocalServer&&) = delete;
    ~LocalServer();

    std::string NatsUrl() const { return "nats://127.0.0.1:" + std::to_string(port_); }
    int Port() const { return port_; }
    Process& Proc() { return *proc_; }
    // Ends the server (SIGTERM, then SIGKILL) and gives what it wrote.
    std::string Stop();
    // Starts it again on the same port and waits until it serves.
    Status Restart();

private:
    // The server's command line for a port (0: it listens on none, and is ready when it says so).
    using Options = std::function<ProcOptions(int port)>;
    LocalServer(Options options, std::filesystem::path dir) : options_(std::move(options)), dir_(std::move(dir)) {}
    // Starts it on `port`, or on a port of its own choice for kChoosePort.
    static Result<LocalServer> launch(Options options, int port, std::filesystem::path dir);
    // Starts it on port_; whether it failed because that port was taken goes to `taken`.
    Status start(bool* taken = nullptr);

    Options options_;
    int port_ = 0;
    std::filesystem::path dir_;  // removed with the server
    std::optional<Process> proc_;
};

}  // namespace wren::e2e
