#pragma once
// The command line: -conf, and -version (print the build, end), read by the usual flag
// rules (one or two dashes, the value after "=" or as the next argument, parsing stops at
// the first non-option argument or after "--").
#include <span>
#include <string>

namespace wren::conf {

struct CommandLine {
    std::string confFile = "./app.yaml";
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
