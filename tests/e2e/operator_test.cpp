// What an operator meets first: the version of each program, the build in the metrics,
// the start-up line that names configuration keys no setting reads, and the API
// description's server entry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "support/wren_service.hpp"

namespace wren::e2e {
namespace {

using namespace std::chrono_literals;

// -version prints the program's name, version and revision, and ends with status 0.
TEST(Operator, EveryProgramPrintsItsVersion) {
    const std::string dir = WREN_BINARY_DIR;
    struct Case {
        std::string binary, flag, name;
    };
    const Case cases[] = {
        {WREN_BINARY, "-version", "wren"},
        {WREN_BINARY, "--version", "wren"},
        {dir + "/wren-token", "-version", "wren-token"},
        {dir + "/configer", "-version", "configer"},
        {dir + "/wren-backup", "-version", "wren-backup"},
    };
    const std::regex line(R"(([a-z-]+) ([0-9]+\.[0-9]+\.[0-9]+) \(revision ([0-9a-f]{7,}|unknown)\)\n)");
    for (const Case& tc : cases) {
        auto r = RunProcess({.binary = tc.binary, .args = {tc.flag}}, 10s);
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(r->exitCode, 0) << tc.binary << " " << r->err;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r->out, m, line)) << tc.binary << ": " << r->out;
        EXPECT_EQ(m[1], tc.name);
        EXPECT_EQ(r->err, "") << tc.binary;
    }
}

// Keys that no setting reads, at the top and inside a group, are named in one line at start,
// and start-up goes on; the metrics carry the build and the description names its server.
TEST(Operator, UnknownKeysBuildInfoAndServers) {
    WREN_START_SERVICE(svc, "operator",
                       {.yaml = "prot: 1\npublicBaseUrl: http://site.example\n", .http = "maxBodyByte: 5"});
    const std::string out = svc.Stdout();
    EXPECT_NE(out.find("conf keys that no setting reads, ignored => http.maxBodyByte, prot\n"), std::string::npos)
        << out;

    auto metrics = svc.Http().Get("/metrics");
    ASSERT_TRUE(metrics);
    static const std::regex info(R"(\nwren_build_info\{([^}]*)\} 1\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(metrics->body, m, info)) << metrics->body;
    const std::string labels = m[1];
    EXPECT_NE(labels.find("version=\""), std::string::npos) << labels;
    EXPECT_NE(labels.find("revision=\""), std::string::npos) << labels;

    auto doc = svc.Http().Get("/openapi.json");
    ASSERT_TRUE(doc);
    EXPECT_EQ(nlohmann::json::parse(doc->body)["servers"], nlohmann::json::parse(R"([{"url":"http://site.example"}])"));
}

}  // namespace
}  // namespace wren::e2e
