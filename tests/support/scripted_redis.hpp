#pragma once
// A loopback stand-in for Redis whose every reply the test gives: for the faults a real
// server will not make (replies of the wrong type, a version that is not one).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wren::test {

using Command = std::vector<std::string>;

// A loopback server whose every reply the test gives: `answer` sees each command, in order
// of arrival, before its reply is written.
class ScriptedRedis {
public:
    explicit ScriptedRedis(std::function<std::string(const Command&)> answer) : answer_(std::move(answer)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 64) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listen_, nullptr, nullptr);
                if (fd < 0) return;
                const std::lock_guard lock(mu_);
                fds_.push_back(fd);
                conns_.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    ~ScriptedRedis() {
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        if (acceptor_.joinable()) acceptor_.join();
        {
            const std::lock_guard lock(mu_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : conns_) t.join();
        for (int fd : fds_) ::close(fd);
    }
    int Port() const { return port_; }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
    // The names of the commands received, in order.
    std::vector<std::string> Received() {
        const std::lock_guard lock(mu_);
        return received_;
    }

private:
    void serve(int fd) {
        std::string in;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
            std::string out;
            Command cmd;
            while (const size_t used = parse(in, cmd)) {
                in.erase(0, used);
                {
                    const std::lock_guard lock(mu_);
                    received_.push_back(cmd.empty() ? "" : cmd[0]);
                }
                out += answer_(cmd);
            }
            if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
        }
    }
    // The first whole command of `in` into `cmd`: the bytes it took, 0 while incomplete.
    static size_t parse(const std::string& in, Command& cmd) {
        cmd.clear();
        size_t pos = 0;
        auto number = [&](char lead) -> long {
            if (pos >= in.size() || in[pos] != lead) return -1;
            const size_t end = in.find("\r\n", pos);
            if (end == std::string::npos) return -1;
            const long v = std::stol(in.substr(pos + 1, end - pos - 1));
            pos = end + 2;
            return v;
        };
        const long args = number('*');
        for (long i = 0; i < args; ++i) {
            const long len = number('$');
            if (len < 0 || pos + static_cast<size_t>(len) + 2 > in.size()) return 0;
            cmd.push_back(in.substr(pos, static_cast<size_t>(len)));
            pos += static_cast<size_t>(len) + 2;
        }
        return args < 0 ? 0 : pos;
    }

    std::function<std::string(const Command&)> answer_;
    int listen_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> conns_;
    std::vector<std::string> received_;
};

}  // namespace wren::test
