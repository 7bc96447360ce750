#pragma once
// One loopback connection spoken a piece at a time, for tests of pacing and of what a
// server answers before a body: send some bytes, read what arrives for a while, and see
// whether the peer has ended the connection (end of stream or reset).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace wren::e2e {

class RawConn {
public:
    static std::unique_ptr<RawConn> Open(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        auto c = std::unique_ptr<RawConn>(new RawConn(fd));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
        return c;
    }
    ~RawConn() { ::close(fd_); }
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;

    // Sends all of `bytes`; false once the peer has gone.
    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                closed_ = true;
                return false;
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // What arrives within `wait`; returns early when the peer closes, or once what was
    // read in this call holds `until` (when given).
    std::string Read(std::chrono::milliseconds wait, std::string_view until = {}) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + wait;
        char buf[65536];
        while (!closed_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            out.append(buf, static_cast<size_t>(n));
            if (!until.empty() && out.find(until) != std::string::npos) break;
        }
        return out;
    }

    // The peer ended the connection during a Send or a Read.
    bool Closed() const { return closed_; }

private:
    explicit RawConn(int fd) : fd_(fd) {}
    int fd_;
    bool closed_ = false;
};

}  // namespace wren::e2e
