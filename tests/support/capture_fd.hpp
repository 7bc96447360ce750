#pragma once
// Sends what this process writes to one file descriptor (1 or 2) into a private file for
// the capture's lifetime, so a test can read the real bytes the code wrote.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "util/console.hpp"

namespace wren::test {

class CaptureFd {
public:
    explicit CaptureFd(int fd) : fd_(fd) {
        char path[] = "/tmp/wren-capture-XXXXXX";
        file_ = ::mkstemp(path);
        if (file_ < 0) throw std::runtime_error("mkstemp failed");
        ::unlink(path);
        saved_ = ::dup(fd_);
        ::dup2(file_, fd_);
    }
    CaptureFd(const CaptureFd&) = delete;
    CaptureFd& operator=(const CaptureFd&) = delete;
    ~CaptureFd() {
        Release();
        ::close(file_);
    }

    // Puts the descriptor back; later writes go where they went before.
    void Release() {
        if (saved_ < 0) return;
        wren::console::Flush();
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }

    // Everything written so far.
    std::string Text() const {
        wren::console::Flush();
        std::string out;
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(file_, buf, sizeof buf, at);
            if (n <= 0) return out;
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
    }

private:
    int fd_;
    int file_ = -1;
    int saved_ = -1;
};

}  // namespace wren::test
