#pragma once
// The command line: -conf, -check (check the configuration, end), -migrate-force N (set
// the migrations' version record, end) and -version (print the build, end), read by the usual flag
// rules (one or two dashes, the value after "=" or as the next argument, parsing stops at
// the first non-option argument or after "--").
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace wren::conf {

struct CommandLine {
    std::string confFile = "./app.yaml";
    bool check = false;                   // -check: report what is wrong with the configuration
    std::optional<int64_t> migrateForce;  // -migrate-force N: mark version N whole and clean
};

struct ParsedCommandLine {
    enum class Outcome { Run, Help, Version, Invalid };
    Outcome outcome = Outcome::Run;
    CommandLine values;
    std::string message;  // for Invalid: what was wrong, e.g. "flag provided but not defined: -x"
};

// `args` are the arguments after the program name.
ParsedCommandLine ParseCommandLine(std::span<const std::string> args);

// "Usage of wren:" and the option list.
std::string CommandLineUsage();

}  // namespace wren::conf
