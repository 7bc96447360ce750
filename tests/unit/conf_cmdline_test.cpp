#include <gtest/gtest.h>

#include <vector>

#include "conf/cmdline.hpp"

using Outcome = wren::conf::ParsedCommandLine::Outcome;

// The option forms of the usual flag rules.
TEST(ConfCmdline, Forms) {
    struct Case {
        std::vector<std::string> args;
        Outcome outcome;
        const char* confFile;
        const char* message;
    };
    const Case cases[] = {
        {{}, Outcome::Run, "./app.yaml", ""},
        {{"-conf", "a.yaml"}, Outcome::Run, "a.yaml", ""},
        {{"--conf", "a.yaml"}, Outcome::Run, "a.yaml", ""},
        {{"-conf=a.yaml"}, Outcome::Run, "a.yaml", ""},
        {{"--conf=a=b.yaml"}, Outcome::Run, "a=b.yaml", ""},
        {{"-conf="}, Outcome::Run, "", ""},
        {{"-conf", "-x"}, Outcome::Run, "-x", ""},  // the next argument is the value, whatever it holds
        {{"-conf", "a", "-conf", "b"}, Outcome::Run, "b", ""},
        {{"-conf", "a", "rest", "-x"}, Outcome::Run, "a", ""},  // stops at the first non-option
        {{"--", "-x"}, Outcome::Run, "./app.yaml", ""},
        {{"-", "-x"}, Outcome::Run, "./app.yaml", ""},
        {{"-h"}, Outcome::Help, "./app.yaml", ""},
        {{"--help"}, Outcome::Help, "./app.yaml", ""},
        {{"-version"}, Outcome::Version, "./app.yaml", ""},
        {{"--version", "-x"}, Outcome::Version, "./app.yaml", ""},  // ends the parse, like help
        {{"-x"}, Outcome::Invalid, "", "flag provided but not defined: -x"},
        {{"--x=1"}, Outcome::Invalid, "", "flag provided but not defined: -x"},
        {{"-conf"}, Outcome::Invalid, "", "flag needs an argument: -conf"},
        {{"---conf"}, Outcome::Invalid, "", "bad flag syntax: ---conf"},
        {{"-=a"}, Outcome::Invalid, "", "bad flag syntax: -=a"},
    };
    for (const Case& tc : cases) {
        const auto p = wren::conf::ParseCommandLine(tc.args);
        const std::string shown = tc.args.empty() ? "(none)" : tc.args[0];
        EXPECT_EQ(p.outcome, tc.outcome) << shown;
        EXPECT_EQ(p.message, tc.message) << shown;
        if (tc.outcome == Outcome::Run) {
            EXPECT_EQ(p.values.confFile, tc.confFile) << shown;
        }
    }
}

// The usage text names the option, its type, help and default.
TEST(ConfCmdline, Usage) {
    EXPECT_EQ(wren::conf::CommandLineUsage(),
              "Usage of wren:\n  -conf string\n    \tconf file (default \"./app.yaml\")\n"
              "  -version\n    \tprint the version and exit\n");
}
