#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../support/temp_dir.hpp"
#include "support/process.hpp"

using nlohmann::ordered_json;
using wren::e2e::ProcOptions;
using wren::e2e::ProcResult;
using wren::test::TempDir;

namespace {

// The configuration names a bus address where nothing listens, so start-up ends at the bus.
constexpr int kExitAtTheBus = 2;
constexpr auto kTimeout = std::chrono::seconds(20);

const char* const kUsage =
    "Usage of wren:\n  -check\n    \tcheck the configuration file and the environment, then exit"
    " (0: fine, 2: problems)\n"
    "  -conf string\n    \tconf file (default \"./app.yaml\")\n"
    "  -migrate-force version\n    \tmark the migrations' version as applied and clean, then exit\n"
    "  -version\n    \tprint the version and exit\n";

ProcResult run(const std::filesystem::path& cwd, std::vector<std::string> args,
               std::map<std::string, std::string> env = {}) {
    ProcOptions o{.binary = WREN_BINARY, .args = std::move(args), .env = std::move(env), .cwd = cwd};
    // The variables the service reads, unless a test sets them.
    o.unsetEnv = {"IGNORE_USER_TYPE", "CONFIGER_MONGO",  "CONFIGER_REDIS", "CONFIGER_JWT", "NATS",
                  "ISRELEASE",        "PUBLIC_BASE_URL", "MONGO",          "REDIS",        "MONGO_MIGRATIONS"};
    auto r = wren::e2e::RunProcess(std::move(o), kTimeout);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : ProcResult{};
}

std::string appYaml(const TempDir& dir) {
    return "Configer: {Mongo: mongo-key, Redis: redis-key}\n"
           "jwt: {realm: realm, key: file-secret-key, timeoutHour: 24}\n"
           "nats: {url: 'nats://u:natspass@127.0.0.1:1'}\n"
           "isRelease: true\n"
           "publicBaseUrl: http://pub/\n"
           "log: {fileName: " +
           (dir / "logs/app.log").string() + ", serviceName: wren-test, level: 0}\n";
}

std::vector<ordered_json> records(const std::string& out) {
    std::vector<ordered_json> recs;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = out.substr(start, nl - start);
        if (line.starts_with("{")) recs.push_back(ordered_json::parse(line));
    }
    return recs;
}

void expectStartupRecord(const ordered_json& r) {
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"level", "timestamp", "caller", "message", "service", "stacktrace"}));
    EXPECT_EQ(r.value("level", ""), "error");
    EXPECT_EQ(r.value("service", ""), "wren");
    EXPECT_NE(r.value("caller", "").find(".cpp:"), std::string::npos) << r.dump();
    EXPECT_FALSE(r.value("stacktrace", "").empty());
}

}  // namespace

// Without -conf the configuration comes from ./app.yaml and its lines are printed, the secrets masked.
TEST(Startup, ReadsAppYamlFromTheWorkingDirectory) {
    TempDir dir;
    dir.Write("app.yaml", appYaml(dir));
    const ProcResult r = run(dir.Path(), {});
    EXPECT_EQ(r.exitCode, kExitAtTheBus) << r.err;
    EXPECT_NE(r.out.find("configer.Mongo=> mongo-key\n"
                         "configer.REDIS=> redis-key\n"
                         "conf.jwt=>Realm:realm,Key:******,TimeoutHour:24\n"
                         "CONFIGER_JWT=> \n"
                         "NATS URL => nats://u:******@127.0.0.1:1\n"
                         "IsRelease => true\n"
                         "PublicBaseUrl => http://pub/\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("file-secret-key"), std::string::npos);
    EXPECT_EQ(r.out.find("natspass"), std::string::npos);
}

// -conf names the file, and the environment overrides what it holds.
TEST(Startup, ConfOptionAndEnvironment) {
    TempDir dir;
    const auto conf = dir.Write("etc/other.yaml", appYaml(dir));
    const ProcResult r = run(
        dir.Path(), {"--conf=" + conf.string()},
        {{"CONFIGER_MONGO", "env-mongo"}, {"CONFIGER_JWT", "r2#env-secret#5"}, {"ISRELEASE", "yes"}});
    EXPECT_EQ(r.exitCode, kExitAtTheBus) << r.err;
    EXPECT_NE(r.out.find("configer.Mongo=> env-mongo\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("conf.jwt=>Realm:r2,Key:******,TimeoutHour:5\nCONFIGER_JWT=> r2#******#5\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("IsRelease => false\n"), std::string::npos) << r.out;
    // The keys themselves: the word alone may be part of a path in the stack dump.
    for (const char* key : {"env-secret", "file-secret-key"}) {
        EXPECT_EQ((r.out + r.err).find(key), std::string::npos) << key;
    }
}

// A missing file gives the two error records on standard output, the error alone in one line on standard
// error, and status 2.
TEST(Startup, MissingConfigurationFile) {
    TempDir dir;
    const std::string path = (dir / "none.yaml").string();
    const ProcResult r = run(dir.Path(), {"-conf", path});
    EXPECT_EQ(r.exitCode, 2);
    const auto recs = records(r.out);
    ASSERT_EQ(recs.size(), 2u) << r.out;
    for (const auto& rec : recs) expectStartupRecord(rec);
    EXPECT_EQ(recs[0].value("message", ""), "can not open file:" + path);
    const std::string fail = recs[1].value("message", "");
    EXPECT_TRUE(fail.starts_with("the wren service start fail building AppConf")) << fail;
    EXPECT_NE(fail.find("open " + path + ": No such file or directory"), std::string::npos) << fail;
    EXPECT_EQ(r.err, "building AppConf: open " + path + ": No such file or directory\n") << "one line, no stack dump";
    EXPECT_EQ(r.out.find("configer.Mongo=>"), std::string::npos);
}

// A file that does not decode ends start-up with the decoder's error, logged once.
TEST(Startup, UndecodableConfigurationFile) {
    TempDir dir;
    dir.Write("app.yaml", "port: abc\n");
    const ProcResult r = run(dir.Path(), {});
    EXPECT_EQ(r.exitCode, 2);
    const auto recs = records(r.out);
    ASSERT_EQ(recs.size(), 1u) << r.out;
    expectStartupRecord(recs[0]);
    EXPECT_NE(recs[0].value("message", "").find("'port' expected type 'int32'"), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.starts_with("building AppConf: 1 error(s) decoding:")) << r.err;
}

// Help ends with status 0 and a bad command line with status 2, each with the usage on standard error.
TEST(Startup, CommandLineOutcomes) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    const Case cases[] = {
        {{"-h"}, 0, kUsage},
        {{"--help"}, 0, kUsage},
        {{"-x"}, 2, std::string("flag provided but not defined: -x\n") + kUsage},
        {{"-conf"}, 2, std::string("flag needs an argument: -conf\n") + kUsage},
    };
    TempDir dir;
    for (const Case& tc : cases) {
        const ProcResult r = run(dir.Path(), tc.args);
        EXPECT_EQ(r.exitCode, tc.exitCode) << tc.args[0];
        EXPECT_EQ(r.err, tc.err) << tc.args[0];
        EXPECT_EQ(r.out, "") << tc.args[0];
    }
}

// -check reads the file and the environment as a start would, connects nowhere (the bus of
// the configuration is not there), prints a line per finding and ends with 0 or 2.
TEST(Startup, CheckReportsAndEndsWithItsStatus) {
    TempDir dir;
    std::filesystem::create_directories(dir / "web/admin");
    dir.Write("app.yaml", appYaml(dir));
    dir.Write("bad.yaml", appYaml(dir) + "prot: 80\n");
    struct Case {
        const char* claim;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string out;
        const char* cwd = "";  // below the test's folder
    };
    const Case cases[] = {
        {"a whole configuration",
         {"-check", "-conf", "app.yaml"},
         {},
         0,
         "warning: jwt.key is 15 bytes: an HS256 key of fewer than 32 can be guessed (set jwt.key in the file, or "
         "CONFIGER_JWT=realm#key#hours in the environment)\nconfiguration app.yaml: fine\n"},
        {"a misspelt key and a broken migrations entry",
         {"-conf=bad.yaml", "-check"},
         {{"CONFIGER_JWT", "r#0123456789abcdef0123456789abcdef#1"}, {"MONGO_MIGRATIONS", "migrations"}},
         2,
         "problem: bad.yaml: no setting reads the key prot (misspelt?)\n"
         "problem: MONGO_MIGRATIONS: the entry migrations is not DIR==MONGODB_URL\n"
         "configuration bad.yaml: 2 problems\n"},
        {"no file",
         {"-check"},
         {},
         2,
         "problem: ./app.yaml cannot be read: No such file or directory\nconfiguration ./app.yaml: 1 problem\n",
         "web"},
    };
    for (const Case& tc : cases) {
        const ProcResult r = run(dir.Path() / tc.cwd, tc.args, tc.env);
        EXPECT_EQ(r.exitCode, tc.status) << tc.claim << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, tc.out) << tc.claim;
        EXPECT_EQ(r.err, "") << tc.claim;
    }
}
