/*
 * Runs the logging calls against the start-up logger, a logger with an in-memory sink, and loggers
 * that write to a file, then parses the JSON records that come out. The logger in force is state
 * shared by the whole process, so a test that installs its own puts the previous one back, and the
 * start-up test counts on that. Where a standard stream is captured, the capture begins before the
 * logging call and is released before its text is read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "../support/capture_fd.hpp"
#include "../support/temp_dir.hpp"
#include "log/log.hpp"
#include "log/logger.hpp"

namespace wlog = wren::log;
using nlohmann::ordered_json;

namespace {

// Keys come in the order of the record's text, because ordered_json keeps insertion order; the
// comparisons below therefore fix field order as well as field names.
std::vector<std::string> keysOf(const ordered_json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Puts the logger in force back when a test is done with its own.
class LoggerSwap {
public:
    // Replace hands back the logger it displaces, which is kept here for the destructor. Passing
    // InForce() changes nothing at first and only guards a later replacement.
    explicit LoggerSwap(std::shared_ptr<const wlog::Logger> next) : previous_(wlog::Replace(std::move(next))) {}
    ~LoggerSwap() { wlog::Replace(previous_); }

private:
    std::shared_ptr<const wlog::Logger> previous_;
};

// Checks shape only: a 0 in the pattern stands for any digit, and other characters must match
// exactly. The cast is needed because isdigit is undefined for negative char values.
bool isStamp(const std::string& s) {
    if (s.size() != 19) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char want = "0000-00-00 00:00:00"[i];
        if (want == '0' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != want) return false;
    }
    return true;
}

}  // namespace

// The start-up logger writes one JSON line on standard output naming the caller of Errorf.
TEST(Log, StartupRecordOnStdout) {
    wren::test::CaptureFd out(1);
    // Must stay directly above the Errorf call, since the expected caller is this line's number
    // plus one.
    const int line = __LINE__ + 1;
    wlog::Errorf("can not open file:{}", "/x/app.yaml");
    out.Release();
    const std::string text = out.Text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The first newline is also the last character, so the output is exactly one line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    const auto j = ordered_json::parse(text);
    EXPECT_EQ(keysOf(j),
              (std::vector<std::string>{"level", "timestamp", "caller", "message", "service", "stacktrace"}));
    EXPECT_EQ(j["level"], "error");
    EXPECT_TRUE(isStamp(j["timestamp"])) << j["timestamp"];
    EXPECT_EQ(j["caller"], std::string(__FILE__) + ":" + std::to_string(line));
    EXPECT_EQ(j["message"], "can not open file:/x/app.yaml");
    EXPECT_EQ(j["service"], "wren");
    EXPECT_FALSE(j["stacktrace"].get<std::string>().empty());
}

// Error lists its values in brackets, separated by blanks; Errorf formats.
TEST(Log, MessageForms) {
    std::vector<std::string> records;
    // The sink holds a reference to records, which is declared first so that it outlives the swap.
    LoggerSwap swap(wlog::Logger::Configured("svc", {[&](std::string_view r) {
                                                 records.emplace_back(r);
                                                 return wren::Status{};
                                             }}));
    wlog::Error(wren::Error("id错误"));
    wlog::Error("a", 1, true);
    wlog::Error(wren::Error::Wrap("outer", wren::Error("inner")), 2.5);
    wlog::Errorf("can not open file:{}", "x");
    const std::vector<std::string> want = {"[id错误]", "[a 1 true]", "[outer: inner 2.5]", "can not open file:x"};
    ASSERT_EQ(records.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(ordered_json::parse(records[i])["message"], want[i]);
    }
}

// The configured logger writes to its file and copies to standard output only when the low eight bits are -1.
TEST(Log, ConfiguredLoggerRoutesByLevel) {
    struct Case {
        int32_t level;
        bool onStdout;
    };
    // 255 and 0x1ff both end in the byte 0xff, which is -1 as a signed eight-bit value; -2 ends in
    // 0xfe and stays off standard output.
    const Case cases[] = {{-1, true}, {0, false}, {4, false}, {255, true}, {0x1ff, true}, {-2, false}};
    for (const Case& tc : cases) {
        wren::test::TempDir dir;
        const auto file = dir / "logs/app.log";
        std::string stdoutText;
        {
            const auto previous = wlog::InForce();
            ASSERT_TRUE(wlog::NewLoggerSugar("svc", file.string(), tc.level).has_value());
            wren::test::CaptureFd out(1);
            wlog::Error("x");
            out.Release();
            stdoutText = out.Text();
            wlog::Replace(previous);  // destroys the configured logger, which closes its file
        }
        const std::string record = wren::test::TempDir::Read(file);
        // Parsing rejects trailing content, so this also proves that the file holds a single
        // record.
        const auto j = ordered_json::parse(record);
        EXPECT_EQ(keysOf(j), (std::vector<std::string>{"level", "timestamp", "message", "service_name"})) << tc.level;
        EXPECT_EQ(j["message"], "[x]");
        EXPECT_EQ(j["service_name"], "svc");
        EXPECT_EQ(stdoutText, tc.onStdout ? record : "") << tc.level;
        EXPECT_EQ(wlog::CopiesToStdout(tc.level), tc.onStdout) << tc.level;
    }
}

// The log file's missing directory is made with mode 0744 and a new file gets 0644.
TEST(Log, ConfiguredLoggerMakesItsDirectory) {
    wren::test::TempDir dir;
    // The mask is fixed so the modes are predictable: 022 removes group and other write, which
    // turns 0666 into 0644 and leaves 0744 as it is.
    const mode_t oldMask = ::umask(022);
    {
        LoggerSwap keep(wlog::InForce());
        ASSERT_TRUE(wlog::NewLoggerSugar("svc", (dir / "a/b/app.log").string(), 0).has_value());
        wlog::Error("x");
    }
    ::umask(oldMask);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0744u);
    ASSERT_EQ(::stat((dir / "a/b/app.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A record that cannot be written is reported on standard error with the reason, and logging goes on.
TEST(Log, WriteFailureGoesToStderr) {
    wren::test::TempDir dir;
    dir.Write("plain", "not a directory");
    wren::test::CaptureFd err(2);
    {
        const auto previous = wlog::InForce();
        // Installing succeeds although a regular file stands where the directory should be; the
        // failure shows up only when a record is written.
        ASSERT_TRUE(wlog::NewLoggerSugar("svc", (dir / "plain/app.log").string(), 0).has_value());
        wlog::Error("lost");
        wlog::Error("lost again");
        wlog::Replace(previous);
    }
    err.Release();
    const std::string text = err.Text();
    EXPECT_NE(text.find(" write error: error getting log file info: stat "), std::string::npos) << text;
    EXPECT_NE(text.find("Not a directory"), std::string::npos) << text;
    EXPECT_TRUE(isStamp(text.substr(0, 19))) << text;
}
