#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "../support/temp_dir.hpp"
#include "log/rolling.hpp"

namespace fs = std::filesystem;
using wren::log::RollingFile;
using wren::log::RollingOptions;
using Clock = RollingOptions::Clock;

namespace {

// 2023-09-20T01:40:33.123Z
constexpr int64_t kStartMs = 1695174033123;

// A clock the test moves by hand; read from the writer's thread and its clean-up thread.
struct FakeClock {
    std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(kStartMs);
    Clock::time_point operator()() const { return Clock::time_point(std::chrono::milliseconds(ms->load())); }
    void Advance(std::chrono::milliseconds d) const { *ms += d.count(); }
};

RollingOptions options(const wren::test::TempDir& dir, int64_t maxSize, const FakeClock& clock) {
    return RollingOptions{.path = (dir / "app.log").string(), .maxSize = maxSize, .now = clock};
}

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Passing the size limit moves the file to its name with the UTC rotation time and starts a new one.
TEST(LogRolling, RotatesPastTheLimit) {
    wren::test::TempDir dir;
    FakeClock clock;
    {
        RollingFile f(options(dir, 12, clock));
        ASSERT_TRUE(f.Write("12345\n").has_value());
        ASSERT_TRUE(f.Write("abcde\n").has_value());  // exactly 12: no rotation yet
        ASSERT_TRUE(f.Write("next\n").has_value());
        EXPECT_EQ(f.BackupName(clock()), (dir / "app-2023-09-20T01-40-33.123.log").string());
    }
    EXPECT_EQ(names(dir.Path()), (std::vector<std::string>{"app-2023-09-20T01-40-33.123.log", "app.log"}));
    EXPECT_EQ(wren::test::TempDir::Read(dir / "app-2023-09-20T01-40-33.123.log"), "12345\nabcde\n");
    EXPECT_EQ(wren::test::TempDir::Read(dir / "app.log"), "next\n");
}

// An existing file is appended to, unless the first record would make it reach the limit.
TEST(LogRolling, OpensExistingFile) {
    struct Case {
        const char* existing;
        bool rotates;
    };
    for (const Case tc : {Case{"123\n", false}, Case{"1234\n", true}}) {
        wren::test::TempDir dir;
        dir.Write("app.log", tc.existing);
        FakeClock clock;
        {
            RollingFile f(options(dir, 12, clock));
            ASSERT_TRUE(f.Write("abcdef\n").has_value());
        }
        const std::string current = wren::test::TempDir::Read(dir / "app.log");
        EXPECT_EQ(current, tc.rotates ? std::string("abcdef\n") : std::string(tc.existing) + "abcdef\n") << tc.existing;
        EXPECT_EQ(fs::exists(dir / "app-2023-09-20T01-40-33.123.log"), tc.rotates) << tc.existing;
    }
}

// A record larger than the limit by itself is refused and nothing is written.
TEST(LogRolling, RefusesOversizedRecord) {
    wren::test::TempDir dir;
    RollingFile f(options(dir, 10, FakeClock{}));
    auto s = f.Write("12345678901");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "write length 11 exceeds maximum file size 10");
    EXPECT_FALSE(fs::exists(dir / "app.log"));
}

// A new file gets mode 0644; the file that replaces a rotated one keeps its mode.
TEST(LogRolling, FileModes) {
    wren::test::TempDir dir;
    const mode_t oldMask = ::umask(022);
    FakeClock clock;
    struct stat st {};
    {
        RollingFile f(options(dir, 8, clock));
        ASSERT_TRUE(f.Write("first\n").has_value());
        ASSERT_EQ(::stat((dir / "app.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        ASSERT_EQ(::chmod((dir / "app.log").c_str(), 0600), 0);
        ASSERT_TRUE(f.Write("second\n").has_value());
    }
    ::umask(oldMask);
    ASSERT_EQ(::stat((dir / "app.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// With 31 rotated files present, the next rotation leaves the newest 30: the oldest are deleted.
TEST(LogRolling, KeepsThirtyBackups) {
    wren::test::TempDir dir;
    FakeClock clock;
    std::vector<std::string> old;
    {
        RollingFile namer(options(dir, 10, clock));
        for (int i = 0; i < 31; ++i) {
            old.push_back(fs::path(namer.BackupName(clock())).filename().string());
            dir.Write(old.back(), "old\n");
            clock.Advance(std::chrono::minutes(1));
        }
    }
    dir.Write("app.log", "1234\n");
    clock.Advance(std::chrono::minutes(1));
    {
        RollingFile f(options(dir, 11, clock));
        ASSERT_TRUE(f.Write("abcd\n").has_value());  // appended: 10 bytes
        ASSERT_TRUE(f.Write("efgh\n").has_value());  // rotates
    }                                                // the clean-up finishes before the writer is gone
    const auto left = names(dir.Path());
    EXPECT_EQ(left.size(), 31u);  // 30 backups and app.log
    EXPECT_EQ(std::count(left.begin(), left.end(), old[0]), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), old[1]), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), old[2]), 1);
    EXPECT_EQ(wren::test::TempDir::Read(dir / left[29]), "1234\nabcd\n");  // the newest backup
}

// Backups older than seven days go; other files in the directory stay.
TEST(LogRolling, RemovesBackupsOlderThanSevenDays) {
    wren::test::TempDir dir;
    FakeClock clock;
    const RollingFile namer(options(dir, 10, clock));
    auto stampedAgo = [&](std::chrono::hours ago) {
        return fs::path(namer.BackupName(clock() - ago)).filename().string();
    };
    const std::string fresh = stampedAgo(std::chrono::hours(7 * 24 - 1));
    const std::string stale = stampedAgo(std::chrono::hours(7 * 24 + 1));
    for (const auto& n : {fresh, stale, std::string("app-notastamp.log"), std::string("other.log"),
                          std::string("app-2023-09-20T01-40-33.123.txt")}) {
        dir.Write(n, "x\n");
    }
    {
        RollingFile f(options(dir, 100, clock));
        ASSERT_TRUE(f.Write("line\n").has_value());
    }
    std::vector<std::string> kept = {"app-2023-09-20T01-40-33.123.txt", "app-notastamp.log", fresh, "app.log",
                                     "other.log"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names(dir.Path()), kept);
}

// Failures to prepare the file are errors with the writer's messages; the writer stays usable.
TEST(LogRolling, ReportsFailures) {
    wren::test::TempDir dir;
    dir.Write("plain", "x");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // A directory holding a file where the backup should go makes the rename fail.
    dir.Write("rot/app.log", "123456789\n");
    dir.Write("rot/app-2023-09-20T01-40-33.123.log/keep", "x");
    struct Case {
        fs::path path;
        const char* prefix;
    };
    const Case cases[] = {
        {dir / "plain/app.log", "error getting log file info: stat "},
        {dir / "dangling/app.log", "can't make directories for new logfile: mkdir "},
        {dir / "rot/app.log", "can't rename log file: rename "},
    };
    for (const Case& tc : cases) {
        RollingFile f(RollingOptions{.path = tc.path.string(), .maxSize = 12, .now = FakeClock{}});
        auto s = f.Write("abc\n");
        ASSERT_FALSE(s.has_value()) << tc.path;
        EXPECT_TRUE(s.error().Text().starts_with(tc.prefix)) << s.error().Text();
        EXPECT_FALSE(f.Write("abc\n").has_value()) << tc.path;
    }
}
