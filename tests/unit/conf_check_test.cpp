/*
 * Runs the configuration check and the migration check on small files written into temporary
 * folders. The table test takes a configuration that passes, replaces or appends one text, and
 * hands CheckConfiguration the path and a lookup function that stands in for the process
 * environment. Findings are compared by exact count and by a part of their text, so a case fails
 * both when its finding is missing and when a second one appears beside it. A further test
 * withdraws write permission from the upload folder, and the last gives CheckMigrations whole
 * lists of entries and compares its lines in order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "../support/temp_dir.hpp"
#include "conf/check.hpp"
#include "migrate/check.hpp"

using wren::conf::Finding;
using wren::test::TempDir;

namespace {

// A configuration that passes: every other case changes one thing of it. DIR stands for
// the test's folder.
constexpr std::string_view kFine =
    "jwt: {realm: wren, key: 0123456789abcdef0123456789abcdef}\n"
    "upload: {dir: DIR/up}\nadmin: {dir: DIR/admin}\nhttp: {host: 127.0.0.1}\nport: 8080\n";

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. `from` must not be empty: an empty text is found at every position and the
// loop would not end.
std::string replaceAll(std::string s, std::string_view from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

// Gives one line per finding, led by its severity, so that a failed count also tells what was
// found.
std::string shown(const std::vector<Finding>& fs) {
    std::string s;
    for (const auto& f : fs)
        s += (f.severity == Finding::Severity::Problem ? "problem: " : "warning: ") + f.text + "\n";
    return s;
}

}  // namespace

// Each row: a configuration (and environment) and the one finding it gives, or none.
TEST(ConfCheck, FindsEachProblemOnItsOwnLine) {
    // A row with `file` set writes no app.yaml and leaves `yaml` unused; the check then gets a
    // path that is absent or is a folder.
    struct Case {
        const char* claim;
        std::string yaml;
        std::map<std::string, std::string> env;
        const char* finding;  // a part of the one line expected; empty: no finding
        // Defaults to Problem, so just the rows expecting a warning have to name it, and those
        // that need the member behind it.
        Finding::Severity severity = Finding::Severity::Problem;
        const char* file = nullptr;  // instead of the YAML: this path below the test's folder
    };
    // The rows append to this with + and pass it to replaceAll, so it has to be a std::string and
    // not the view.
    const std::string fine(kFine);
    // The base text ends in a newline, so an appended line becomes a new top-level key. Replacing
    // `cdef}` hits the end of the token key together with the brace that closes the jwt map, which
    // puts the added setting inside that map. The row without a console appends a second admin
    // group, which switches the console off while the first still names a folder that does not
    // exist.
    const Case cases[] = {
        {"the sample passes", fine, {}, ""},
        {"a missing file is the only finding",
         "",
         {},
         "cannot be read: No such file or directory",
         Finding::Severity::Problem,
         "absent.yaml"},
        {"a folder in the file's place", "", {}, "cannot be read: Is a directory", Finding::Severity::Problem, "up"},
        {"a file that is not YAML", "jwt: [\n", {}, "cannot be decoded: While parsing config"},
        {"a value of the wrong type", fine + "cache: {maxBytes: lots}\n", {}, "cannot be decoded"},
        {"a misspelt key", fine + "prot: 80\n", {}, "no setting reads the key prot"},
        {"an empty token key names the setting and the variable",
         replaceAll(fine, "0123456789abcdef0123456789abcdef", "\"\""),
         {},
         "jwt.key is empty: wren does not start without a token key (set jwt.key in the file, or "
         "CONFIGER_JWT=realm#key#hours in the environment)"},
        {"CONFIGER_JWT gives the key as the service takes it",
         replaceAll(fine, "0123456789abcdef0123456789abcdef", "\"\""),
         {{"CONFIGER_JWT", "wren#0123456789abcdef0123456789abcdef#24"}},
         ""},
        {"a short key is said, not refused",
         replaceAll(fine, "0123456789abcdef0123456789abcdef", "short"),
         {},
         "jwt.key is 5 bytes",
         Finding::Severity::Warning},
        {"a provider's key file that is missing",
         replaceAll(fine, "cdef}", "cdef, jwksFile: DIR/none.json}"),
         {},
         "none.json cannot be read: No such file or directory"},
        {"an issuer without a key file does nothing",
         replaceAll(fine, "cdef}", "cdef, issuer: x}"),
         {},
         "checked only in the tokens of jwt.jwksFile",
         Finding::Severity::Warning},
        {"a missing upload folder",
         replaceAll(fine, "DIR/up", "DIR/none"),
         {},
         "none cannot take uploads: No such file"},
        {"an upload folder that is a file",
         replaceAll(fine, "DIR/up", "DIR/plain"),
         {},
         "cannot take uploads: not a folder"},
        {"images/ that is a file",
         replaceAll(fine, "DIR/up", "DIR/upfile"),
         {},
         "images/ cannot take uploads: not a folder"},
        {"a missing console folder", replaceAll(fine, "DIR/admin", "DIR/none"), {}, "admin.dir"},
        {"no console, no folder needed",
         replaceAll(fine, "DIR/admin", "DIR/none") + "admin: {enabled: false}\n",
         {},
         ""},
        {"an address of another machine",
         replaceAll(fine, "127.0.0.1", "192.0.2.1"),
         {},
         "http.host 192.0.2.1 cannot be bound: Cannot assign requested address"},
        {"a port beyond TCP's", replaceAll(fine, "8080", "70000"), {}, "port 70000 is not a TCP port"},
    };
    for (const Case& tc : cases) {
        // A new folder for each row keeps the files of one case out of the next.
        TempDir dir;
        // Both folders exist in every row, since the base configuration names them; a row about a
        // missing folder points its setting at DIR/none instead.
        std::filesystem::create_directories(dir / "up");
        std::filesystem::create_directories(dir / "admin");
        // A file where the configuration expects a folder: DIR/plain stands in the place of the
        // upload folder itself, and DIR/upfile is a real folder whose images entry is a file.
        dir.Write("plain", "x");
        dir.Write("upfile/images", "x");
        // DIR is filled in last, after the row's own replacements, because those still search for
        // texts such as DIR/up.
        const auto path = tc.file ? dir / tc.file : dir.Write("app.yaml", replaceAll(tc.yaml, "DIR", dir.Path()));
        const auto env = tc.env;
        // An unset variable reads as an empty string. Variables come from the row's map, so a
        // CONFIGER_JWT set on the machine running the tests does not reach the check through this
        // lookup.
        const auto findings = wren::conf::CheckConfiguration(path, [&env](const char* name) {
            const auto it = env.find(name);
            return it == env.end() ? std::string() : it->second;
        });
        // Handled apart because an empty text is found in any string, so the search further down
        // would pass whatever the finding said.
        if (*tc.finding == '\0') {
            EXPECT_TRUE(findings.empty()) << tc.claim << "\n" << shown(findings);
            continue;
        }
        // Has to be fatal, since the next lines index the first finding.
        ASSERT_EQ(findings.size(), 1u) << tc.claim << "\n" << shown(findings);
        EXPECT_NE(findings[0].text.find(tc.finding), std::string::npos) << tc.claim << "\n" << shown(findings);
        EXPECT_EQ(findings[0].severity, tc.severity) << tc.claim;
    }
}

// A folder the service's user may not write is found (as root every folder is writable).
TEST(ConfCheck, ReadOnlyUploadFolder) {
    // The kernel does not apply the permission bits to root, so the check would find nothing to
    // report.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
    TempDir dir;
    std::filesystem::create_directories(dir / "up");
    std::filesystem::create_directories(dir / "admin");
    ::chmod((dir / "up").c_str(), 0500);
    // Mode 0500 still lets the owner list and enter the folder, so the finding must come from the
    // missing write permission and not from a folder that cannot be reached.
    const auto path = dir.Write("app.yaml", replaceAll(std::string(kFine), "DIR", dir.Path()));
    const auto findings = wren::conf::CheckConfiguration(path, [](const char*) { return std::string(); });
    ASSERT_EQ(findings.size(), 1u) << shown(findings);
    EXPECT_NE(findings[0].text.find("cannot take uploads: Permission denied"), std::string::npos) << shown(findings);
    ::chmod((dir / "up").c_str(), 0700);
}

// The migrations' entries: each fault named with what to look at, the shipped set passes.
TEST(ConfCheck, Migrations) {
    TempDir dir;
    // Version 1 parses and version 2 breaks off after a colon, so the finding has to name the
    // second file and not just the folder.
    dir.Write("bad/0001_ok.up.json", "[]");
    dir.Write("bad/0002_broken.up.json", "[{\"createIndexes\": ");
    const std::string good = std::string(WREN_SOURCE_DIR) + "/migrations";
    const std::string bad = (dir / "bad").string();
    // `value` holds entries of the form DIR==MONGODB_URL joined by &&, as in the last row, where
    // the first entry has a broken file and the second has no URL.
    struct Case {
        const char* claim;
        std::string value;
        std::vector<std::string> findings;  // a part of each line, in order
    };
    // The expected texts carry the version and path where the fault lies in a file, and the
    // expected form where it lies in the entry. An empty list of findings means the value passes.
    const Case cases[] = {
        {"unset: nothing to check", "", {}},
        {"the shipped set passes", good + "==mongodb://127.0.0.1:1/wren", {}},
        {"an entry without ==", good, {"is not DIR==MONGODB_URL"}},
        {"a directory that is not there", (dir / "none").string() + "==mongodb://h/db", {"cannot be read: open "}},
        {"a file that does not parse, with its version and path",
         bad + "==mongodb://h/db",
         {"migration 2 (" + bad + "/0002_broken.up.json): unmarshaling json error"}},
        {"a runner option that does not read; the password masked",
         good + "==mongodb://u:secret@h/db?x-advisory-lock-timeout=soon",
         {"x-advisory-lock-timeout"}},
        {"every entry is checked", bad + "==mongodb://h/db&&" + good, {"migration 2", "is not DIR==MONGODB_URL"}},
    };
    for (const Case& tc : cases) {
        const auto lines = wren::migrate::CheckMigrations(tc.value);
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        // Fatal, because the loop below reads both lists with the same index.
        ASSERT_EQ(lines.size(), tc.findings.size()) << tc.claim << "\n" << all;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_NE(lines[i].find(tc.findings[i]), std::string::npos) << tc.claim << "\n" << all;
        // Tested on every row, though just one URL carries this password; the word must not turn
        // up in any line, not only in the one expected.
        EXPECT_EQ(all.find("secret"), std::string::npos) << tc.claim << "\n" << all;
    }
}
