/*
 * Runs a program through posix_spawn, with its output captured in a private temporary directory,
 * and follows it until it is reaped. Start prepares the environment and descriptors; WaitFor and
 * WaitForOutput then poll through reap, which stores the wait status. That stored status is what
 * the other methods go by: once it is set, the pid is no longer signalled or waited on, because
 * the system may reuse it. The destructor ends a child still running before it removes the
 * directory.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace wren::e2e {
namespace {

// The children of a build under AddressSanitizer are built the same way: each is ended by
// SIGTERM, so that its own leak check runs before it ends, and a leak report (or any other
// sanitizer report) fails the test.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecked = true;
#else
constexpr bool kLeakChecked = false;
#endif
// wren ends a second after SIGTERM; the leak check of a large heap takes a few more.
constexpr auto kTermWait = std::chrono::seconds(30);

std::string readFile(const std::filesystem::path& p) {
    // A file that cannot be opened reads as empty, which is what Stdout gives when the output went
    // to stdoutFd.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Removals come before the explicit settings, so a name in both ends up set: REDIS in unsetEnv
// with REDIS=x in env gives the child REDIS=x.
std::vector<std::string> childEnvironment(const ProcOptions& o) {
    std::map<std::string, std::string> env;
    if (o.inheritEnv) {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view kv(*e);
            const size_t eq = kv.find('=');
            // Splits at the first '=', so "A=b=c" becomes A with the value "b=c".
            if (eq != std::string_view::npos)
                env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
        }
    }
    for (const auto& name : o.unsetEnv) env.erase(name);
    for (const auto& [k, v] : o.env) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// The result points into `strings`, which must stay alive and unchanged until the spawn is done.
// The closing null marks the end of the array for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// posix_spawn's C attributes, released whatever happens.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

}  // namespace

Result<Process> Process::Start(ProcOptions o) {
    std::string pattern = (std::filesystem::temp_directory_path() / "wren-proc-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return Fail(std::string("mkdtemp: ") + std::strerror(errno));
    const std::filesystem::path dir = pattern;
    const std::string outPath = (dir / "stdout").string(), errPath = (dir / "stderr").string();

    std::vector<std::string> argv{o.binary};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    std::vector<std::string> envp = childEnvironment(o);
    auto argvPtrs = pointers(argv), envPtrs = pointers(envp);

    SpawnActions sa;
    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
    if (o.stdoutFd >= 0) {
        // The copy made by dup2 stays open across exec even when the given descriptor is
        // close-on-exec.
        posix_spawn_file_actions_adddup2(&sa.actions, o.stdoutFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&sa.actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&sa.actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string cwd = o.cwd.string();
    // Actions run in the order added, so the output files are opened before the directory changes.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, cwd.c_str());

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno. No Process owns the directory
    // yet, so a failure removes it here.
    if (const int rc = ::posix_spawn(&pid, o.binary.c_str(), &sa.actions, nullptr, argvPtrs.data(), envPtrs.data());
        rc != 0) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return Fail("spawn " + o.binary + ": " + std::strerror(rc));
    }
    return Process(pid, dir);
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), dir_(std::move(other.dir_)), status_(other.status_) {
    // With pid -1 and an empty path, the destructor of the moved-from object does nothing; a
    // moved-from path is not guaranteed to be empty by itself.
    other.dir_.clear();
}

Process::~Process() {
    if (pid_ > 0 && !status_ && kLeakChecked) {
        ::kill(pid_, SIGCONT);  // a stopped child would not take the SIGTERM
        ::kill(pid_, SIGTERM);
        WaitFor(kTermWait);
    }
    // Reached with no status when leak checks are off or the child outlasted kTermWait. The
    // blocking reap leaves no zombie behind.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    // Also covers a child that ended by itself earlier. It has to run before the directory is
    // removed, and after the reap, when the child has written all of its report.
    if (kLeakChecked && pid_ > 0 && !dir_.empty()) {
        const std::string err = Stderr();
        for (const char* report : {"ERROR: LeakSanitizer", "ERROR: AddressSanitizer", ": runtime error: "}) {
            if (err.find(report) != std::string::npos) {
                ADD_FAILURE() << "child process " << pid_ << " reported a sanitizer finding:\n" << err;
                break;
            }
        }
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

void Process::Signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// True once the status is known. waitpid hands out a child's status once, so it is stored and
// later calls answer from it. Without `block`, a child still running gives false.
bool Process::reap(bool block) {
    if (status_) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    status_ = status;
    return true;
}

// Checks at least once, so a zero timeout is a plain poll. On a timeout the child is left running
// and can be waited for again.
std::optional<ProcResult> Process::WaitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ProcResult r;
    // Exit code 3 gives exitCode 3 and signal 0; an end by SIGKILL leaves exitCode at -1 and sets
    // signal to 9.
    if (WIFEXITED(*status_)) r.exitCode = WEXITSTATUS(*status_);
    if (WIFSIGNALED(*status_)) r.signal = WTERMSIG(*status_);
    r.out = Stdout();
    r.err = Stderr();
    return r;
}

std::string Process::Stdout() const { return readFile(dir_ / "stdout"); }
std::string Process::Stderr() const { return readFile(dir_ / "stderr"); }

bool Process::WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout, bool fromStderr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Reap first, so that output written just before the end is still seen.
        const bool ended = reap(false);
        // Reads the whole file again each round, so text that arrives split over two writes is
        // still found.
        if ((fromStderr ? Stderr() : Stdout()).find(needle) != std::string::npos) return true;
        if (ended || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Result<ProcResult> RunProcess(ProcOptions options, std::chrono::milliseconds timeout) {
    const std::string binary = options.binary;
    auto p = Process::Start(std::move(options));
    if (!p) return std::unexpected(p.error());
    // On a timeout `p` goes out of scope on return, and its destructor ends the child and removes
    // its output.
    if (auto r = p->WaitFor(timeout)) return *r;
    return Fail(binary + " did not end within " + std::to_string(timeout.count()) + " ms");
}

}  // namespace wren::e2e
