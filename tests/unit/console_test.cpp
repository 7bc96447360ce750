// The console printer never waits for its reader: lines beyond its queue are dropped and
// counted, and every line is either written whole or counted in the report that follows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "util/console.hpp"

namespace wren {
namespace {

constexpr std::string_view kDropped = "[WREN] console lines dropped while the output was not read: ";

TEST(Console, FullQueueDropsAndCountsInsteadOfBlocking) {
    console::Flush();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    console::Flush();  // the printer sees a pipe now, even if the run's output is a file

    // Twice the queue's bound while nobody reads the pipe: it must come back without a
    // reader (the reader below starts only once every write has returned).
    const std::string line = "console-test " + std::string(88, 'x') + "\n";
    const int total = static_cast<int>(2 * console::kQueueBytes / line.size());
    for (int i = 0; i < total; ++i) console::WriteOut(line);

    std::string out;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    });
    EXPECT_TRUE(console::Flush(std::chrono::seconds(10)));
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    size_t written = 0, dropped = 0;
    for (size_t at = 0; at < out.size();) {
        const size_t nl = out.find('\n', at);
        ASSERT_NE(nl, std::string::npos) << "a torn line at the end";
        const std::string_view l(out.data() + at, nl + 1 - at);
        if (l == line) {
            ++written;
        } else if (l.starts_with(kDropped)) {
            dropped += std::stoul(std::string(l.substr(kDropped.size())));
        } else {
            ADD_FAILURE() << "unexpected line: " << l;
        }
        at = nl + 1;
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(written + dropped, static_cast<size_t>(total));
}

}  // namespace
}  // namespace wren
