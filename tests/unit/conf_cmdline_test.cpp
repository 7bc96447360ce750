/*
 * Feeds argument lists to ParseCommandLine and compares the outcome, the message and the parsed
 * values, then compares the usage text as a whole. The program name is not part of the lists: the
 * first element is already an argument. The first table covers how options are written and where
 * parsing stops, the second covers the options whose values are a flag and a number.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "conf/cmdline.hpp"

using Outcome = wren::conf::ParsedCommandLine::Outcome;

// The option forms of the usual flag rules.
TEST(ConfCmdline, Forms) {
    // `confFile` is compared for Run alone, so the other rows may hold anything there. `message`
    // is compared in every row and is empty unless the outcome is Invalid.
    struct Case {
        std::vector<std::string> args;
        Outcome outcome;
        const char* confFile;
        const char* message;
    };
    // A value begins after the first equals sign, so `--conf=a=b.yaml` gives `a=b.yaml`. Messages
    // name an unknown option with one dash and without its value, so `--x=1` is reported as `-x`.
    // An empty value, as in `-conf=`, counts as given and replaces the default path.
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
        {{"-check=maybe"}, Outcome::Invalid, "", "invalid boolean value \"maybe\" for -check"},
        {{"-migrate-force"}, Outcome::Invalid, "", "flag needs an argument: -migrate-force"},
        {{"-migrate-force", "4x"}, Outcome::Invalid, "", "invalid value \"4x\" for -migrate-force: a version number"},
        {{"-migrate-force=-1"}, Outcome::Invalid, "", "invalid value \"-1\" for -migrate-force: a version number"},
    };
    for (const Case& tc : cases) {
        const auto p = wren::conf::ParseCommandLine(tc.args);
        // The row without arguments has no first element to print.
        const std::string shown = tc.args.empty() ? "(none)" : tc.args[0];
        EXPECT_EQ(p.outcome, tc.outcome) << shown;
        EXPECT_EQ(p.message, tc.message) << shown;
        if (tc.outcome == Outcome::Run) {
            EXPECT_EQ(p.values.confFile, tc.confFile) << shown;
        }
    }
}

// -check is a flag that takes no next argument; -migrate-force takes a version.
TEST(ConfCmdline, CheckAndForce) {
    // `force` is optional so that version 0 can be told from an option that was not given.
    struct Case {
        std::vector<std::string> args;
        bool check;
        std::optional<int64_t> force;
        const char* confFile;
    };
    // `004` reads as version 4, and `-migrate-force=0` must yield a value holding 0, not an empty
    // one.
    const Case cases[] = {
        {{"-check"}, true, {}, "./app.yaml"},
        {{"-check", "-conf", "a.yaml"}, true, {}, "a.yaml"},  // the flag does not eat "-conf"
        {{"-conf", "a.yaml", "--check"}, true, {}, "a.yaml"},
        {{"-check=false"}, false, {}, "./app.yaml"},
        {{"-migrate-force", "004"}, false, 4, "./app.yaml"},
        {{"-migrate-force=0", "-conf=b"}, false, 0, "b"},
    };
    for (const Case& tc : cases) {
        const auto p = wren::conf::ParseCommandLine(tc.args);
        // Fatal, as the parsed values mean nothing for a row that did not parse; the message is
        // printed to tell why.
        ASSERT_EQ(p.outcome, Outcome::Run) << tc.args[0] << ": " << p.message;
        EXPECT_EQ(p.values.check, tc.check) << tc.args[0];
        EXPECT_EQ(p.values.migrateForce, tc.force) << tc.args[0];
        EXPECT_EQ(p.values.confFile, tc.confFile) << tc.args[0];
    }
}

// The usage text names the option, its type, help and default.
TEST(ConfCmdline, Usage) {
    // The text is compared to the last blank and tab, so adding or rewording an option means
    // changing it here too. Options stand in alphabetical order.
    EXPECT_EQ(wren::conf::CommandLineUsage(),
              "Usage of wren:\n  -check\n    \tcheck the configuration file and the environment, then exit"
              " (0: fine, 2: problems)\n"
              "  -conf string\n    \tconf file (default \"./app.yaml\")\n"
              "  -migrate-force version\n    \tmark the migrations' version as applied and clean, then exit\n"
              "  -version\n    \tprint the version and exit\n");
}
