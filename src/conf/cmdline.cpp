/*
 * Turns the argument list into a ParsedCommandLine in one pass from left to right, and builds the
 * usage text. An option is split into a name and perhaps a value, then handled by its name; what
 * it sets gathers in one result that starts with the defaults. A help or version request or a bad
 * option ends the pass at once, so the arguments after it are not looked at.
 */
#include "conf/cmdline.hpp"

#include <charconv>

#include <fmt/format.h>

namespace wren::conf {

ParsedCommandLine ParseCommandLine(std::span<const std::string> args) {
    using Outcome = ParsedCommandLine::Outcome;
    ParsedCommandLine parsed;
    auto invalid = [&](std::string message) {
        parsed.outcome = Outcome::Invalid;
        parsed.message = std::move(message);
        return parsed;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The length test also makes a lone "-" a non-option argument, and lets arg[1] be read
        // below.
        if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option argument
        const size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return invalid("bad flag syntax: " + arg);
        bool hasValue = false;
        std::string value;
        if (const size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        if (name == "version" && !hasValue) {
            parsed.outcome = Outcome::Version;
            return parsed;
        }
        if (name == "check") {
            // A flag: "-check=false" turns it off again, as the usual rules read a boolean.
            if (hasValue && value != "true" && value != "false" && value != "1" && value != "0")
                return invalid(fmt::format("invalid boolean value \"{}\" for -check", value));
            parsed.values.check = !hasValue || value == "true" || value == "1";
            continue;
        }
        if (name != "conf" && name != "migrate-force") {
            if (name == "h" || name == "help") {
                parsed.outcome = Outcome::Help;
                return parsed;
            }
            return invalid("flag provided but not defined: -" + name);
        }
        // The next argument is taken whatever it looks like: "-conf -check" names a file "-check"
        // and does not ask for a check.
        if (!hasValue && i + 1 < args.size()) {
            value = args[++i];
            hasValue = true;
        }
        if (!hasValue) return invalid("flag needs an argument: -" + name);
        if (name == "conf") {
            parsed.values.confFile = value;
            continue;
        }
        int64_t version = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), version);
        // The end test refuses trailing characters: from_chars reads 12 from "12x" and reports no
        // error by itself.
        if (ec != std::errc{} || end != value.data() + value.size() || version < 0)
            return invalid(fmt::format("invalid value \"{}\" for -migrate-force: a version number", value));
        parsed.values.migrateForce = version;
    }
    return parsed;
}

std::string CommandLineUsage() {
    // The default path comes from a fresh CommandLine, so the text follows a change of that
    // default.
    return fmt::format(
        "Usage of wren:\n  -check\n    \tcheck the configuration file and the environment, then exit"
        " (0: fine, 2: problems)\n"
        "  -conf string\n    \tconf file (default \"{}\")\n"
        "  -migrate-force version\n    \tmark the migrations' version as applied and clean, then exit\n"
        "  -version\n    \tprint the version and exit\n",
        CommandLine{}.confFile);
}

}  // namespace wren::conf
