#pragma once
// A loopback TCP proxy in front of a real server, for making one database command slow on
// demand: it forwards both ways, and holds a client's bytes that contain a marker until
// the test releases them (30 s at most). Everything else passes at once. It counts the
// connections open through it, and the most held at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wren::e2e {

class HoldingProxy {
public:
    static std::unique_ptr<HoldingProxy> Start(uint16_t targetPort, std::string marker) {
        auto p = std::unique_ptr<HoldingProxy>(new HoldingProxy(targetPort, std::move(marker)));
        p->listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (p->listen_ < 0 || ::bind(p->listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(p->listen_, 64) != 0 || ::getsockname(p->listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return nullptr;
        p->port_ = ntohs(a.sin_port);
        p->acceptor_ = std::thread([raw = p.get()] { raw->acceptLoop(); });
        return p;
    }

    ~HoldingProxy() {
        {
            const std::lock_guard lock(mu_);
            stopping_ = true;
            released_ = true;
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        changed_.notify_all();
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        acceptor_.join();
        for (auto& t : pumps_) t.join();
        for (int fd : fds_) ::close(fd);
    }

    uint16_t Port() const { return port_; }

    // Whether `count` marked messages arrived and are held now, waited for up to `within`.
    bool WaitHeld(std::chrono::milliseconds within, int count = 1) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, within, [&] { return held_ >= count; });
    }
    bool Holding() {
        const std::lock_guard lock(mu_);
        return held_ > 0;
    }
    // The most marked messages held at the same time so far.
    int PeakHeld() {
        const std::lock_guard lock(mu_);
        return peakHeld_;
    }
    // Connections whose client has not closed them yet, now and at most so far.
    int Open() {
        const std::lock_guard lock(mu_);
        return open_;
    }
    int PeakOpen() {
        const std::lock_guard lock(mu_);
        return peakOpen_;
    }
    // Whether at most `count` connections are open, waited for up to `within`.
    bool WaitOpenAtMost(int count, std::chrono::milliseconds within) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, within, [&] { return open_ <= count; });
    }
    void Release() {
        {
            const std::lock_guard lock(mu_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    HoldingProxy(uint16_t target, std::string marker) : target_(target), marker_(std::move(marker)) {}

    void acceptLoop() {
        for (;;) {
            const int client = ::accept(listen_, nullptr, nullptr);
            if (client < 0) return;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(target_);
            if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(client);
                if (server >= 0) ::close(server);
                continue;
            }
            const std::lock_guard lock(mu_);
            if (stopping_) {
                ::close(client);
                ::close(server);
                return;
            }
            fds_.push_back(client);
            fds_.push_back(server);
            peakOpen_ = std::max(peakOpen_, ++open_);
            pumps_.emplace_back([this, client, server] { pump(client, server, true); });
            pumps_.emplace_back([this, client, server] { pump(server, client, false); });
        }
    }

    void pump(int from, int to, bool fromClient) {
        std::vector<char> buf(64 * 1024);
        for (;;) {
            const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            if (fromClient &&
                std::string_view(buf.data(), static_cast<size_t>(n)).find(marker_) != std::string_view::npos) {
                std::unique_lock lock(mu_);
                peakHeld_ = std::max(peakHeld_, ++held_);
                changed_.notify_all();
                changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
                --held_;
            }
            if (::send(to, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::shutdown(to, SHUT_WR);
        if (fromClient) {
            const std::lock_guard lock(mu_);
            --open_;
            changed_.notify_all();
        }
    }

    uint16_t target_;
    std::string marker_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable changed_;
    int held_ = 0;
    int peakHeld_ = 0;
    int open_ = 0;
    int peakOpen_ = 0;
    bool released_ = false;
    bool stopping_ = false;
    std::vector<int> fds_;
    std::vector<std::thread> pumps_;
};

}  // namespace wren::e2e
