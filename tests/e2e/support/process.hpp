#pragma once
// Starts a program as a child process for end-to-end tests: arguments, environment and
// working directory chosen by the test, standard output and error captured to files.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace wren::e2e {

struct ProcOptions {
    std::string binary;
    std::vector<std::string> args;           // after the program name
    std::map<std::string, std::string> env;  // set (or replaced) in the child
    std::vector<std::string> unsetEnv;       // removed from the child's environment
    bool inheritEnv = true;                  // start from this process's environment
    std::filesystem::path cwd;               // empty: this process's working directory
    int stdoutFd = -1;                       // given as the child's standard output instead of a file
};

struct ProcResult {
    int exitCode = -1;  // -1 when a signal ended it
    int signal = 0;     // the signal that ended it, or 0
    std::string out, err;
};

class Process {
public:
    static Result<Process> Start(ProcOptions options);

    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    // Kills a child still running, reaps it and removes the captured output.
    ~Process();

    pid_t Pid() const { return pid_; }
    void Signal(int sig) const;

    // The outcome once the child has ended, or nothing when `timeout` passes first.
    std::optional<ProcResult> WaitFor(std::chrono::milliseconds timeout);

    // What the child has written so far.
    std::string Stdout() const;
    std::string Stderr() const;

    // Whether `needle` shows up in standard output (or error) within `timeout`.
    bool WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout, bool fromStderr = false);

private:
    Process(pid_t pid, std::filesystem::path dir) : pid_(pid), dir_(std::move(dir)) {}
    bool reap(bool block);

    pid_t pid_ = -1;
    std::filesystem::path dir_;  // holds the captured "stdout" and "stderr"
    std::optional<int> status_;  // the wait status once reaped
};

// Starts the program, waits for it to end and gives the outcome; fails on a timeout.
Result<ProcResult> RunProcess(ProcOptions options, std::chrono::milliseconds timeout);

}  // namespace wren::e2e
