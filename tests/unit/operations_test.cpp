// The operators' routes: the API description covers exactly what is registered (and the
// README's route table says the same), metrics count by route pattern, readiness states.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "api/openapi.hpp"
#include "api/operations.hpp"
#include "api/readiness.hpp"
#include "db/model/article.hpp"
#include "db/model/category.hpp"
#include "http_harness.hpp"

namespace wren {
namespace {

using Json = nlohmann::json;
using RouteKey = std::tuple<std::string, std::string, bool>;  // method, path, token

// The whole service as start-up builds it, without data stores and without listening.
std::shared_ptr<api::Service> fullService() {
    api::ServiceOptions o;
    o.engine.ioThreads = 1;
    o.engine.workers = 1;
    o.engine.verbose = false;
    auto svc = api::NewServiceCore(testing::TestConf(), nullptr, nullptr, std::move(o));
    api::RegRouters(*svc);
    api::RegOperations(*svc, {});
    return svc;
}

std::set<RouteKey> registered(const api::Service& svc) {
    std::set<RouteKey> out;
    for (const auto& r : svc.Engine->Routes().Routes())
        out.emplace(r->method, api::OpenApiPath(r->pattern), svc.TokenRoutes.contains(r->method + " " + r->pattern));
    return out;
}

std::string upper(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// Every registered route is described with its method and token requirement, and nothing else is.
TEST(OpenApi, DescribesExactlyTheRegisteredRoutes) {
    auto svc = fullService();
    const Json doc = Json::parse(api::OpenApiDocument(*svc));
    EXPECT_EQ(doc["openapi"], "3.1.0");
    std::set<RouteKey> described;
    for (const auto& [path, ops] : doc["paths"].items())
        for (const auto& [method, op] : ops.items()) described.emplace(upper(method), path, op.contains("security"));
    EXPECT_EQ(described, registered(*svc));
    EXPECT_GT(described.size(), 20u);
}

// Bodies, results and parameters come from the records' field tables and the route's action.
TEST(OpenApi, SchemasFollowTheRecords) {
    auto svc = fullService();
    const auto doc = nlohmann::ordered_json::parse(api::OpenApiDocument(*svc));
    const auto& schemas = doc["components"]["schemas"];
    std::vector<std::string> keys;
    for (const auto& f : model::kArticleFields) keys.emplace_back(f.Key);
    std::vector<std::string> described;
    for (const auto& [k, v] : schemas["Article"]["properties"].items()) described.push_back(k);
    EXPECT_EQ(described, keys) << "fields in table order";
    EXPECT_EQ(schemas["Category"]["properties"]["sort"]["type"], nlohmann::ordered_json({"integer", "null"}));

    const auto& paths = doc["paths"];
    EXPECT_EQ(paths["/category/create"]["post"]["requestBody"]["content"]["application/json"]["schema"]["$ref"],
              "#/components/schemas/Category");
    const auto& list = paths["/article/list"]["get"];
    std::vector<std::string> params;
    for (const auto& p : list["parameters"]) params.push_back(p["name"]);
    EXPECT_EQ(params, (std::vector<std::string>{"page", "size", "query"}));
    EXPECT_EQ(list["responses"]["200"]["content"]["application/json"]["schema"]["properties"]["result"]["$ref"],
              "#/components/schemas/PageResult");
    const auto& detail = paths["/article/detail/{id}"]["get"];
    EXPECT_EQ(detail["parameters"][0]["in"], "path");
    EXPECT_EQ(detail["responses"]["200"]["content"]["application/json"]["schema"]["properties"]["result"]["$ref"],
              "#/components/schemas/Article");
    EXPECT_FALSE(paths["/category/list"]["get"].contains("security"));
    EXPECT_TRUE(paths["/readyz"]["get"]["responses"].contains("503"));
}

// The README's route table lists the registered routes, methods and token requirements.
TEST(OpenApi, ReadmeRouteTableMatchesTheRegisteredRoutes) {
    std::ifstream in(std::string(WREN_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(in) << "README.md not found";
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const size_t from = readme.find("<!-- routes -->"), to = readme.find("<!-- /routes -->");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    std::set<RouteKey> listed;
    static const std::regex row(R"(\| (GET|HEAD|POST|DELETE) \| `([^`]+)` \| (yes|) *\|)");
    const std::string table = readme.substr(from, to - from);
    for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it)
        listed.emplace((*it)[1], (*it)[2], (*it)[3] == "yes");
    auto svc = fullService();
    std::ostringstream want;
    for (const auto& [m, p, t] : registered(*svc)) want << "| " << m << " | `" << p << "` | " << (t ? "yes" : "") << " |\n";
    EXPECT_EQ(listed, registered(*svc)) << "the rows the table needs:\n" << want.str();
}

struct Sample {
    std::map<std::string, std::string> labels;
    double value;
};

// A small reader of the text format: "# HELP"/"# TYPE" lines and "name{l="v",...} value".
std::multimap<std::string, Sample> parseExposition(const std::string& text) {
    std::multimap<std::string, Sample> out;
    static const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? ([^ ]+)$)");
    static const std::regex label(R"(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)\")");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
        std::smatch m;
        if (!std::regex_match(line, m, sample)) {
            ADD_FAILURE() << "not an exposition line: " << line;
            continue;
        }
        Sample s;
        const std::string labels = m[3];
        for (std::sregex_iterator it(labels.begin(), labels.end(), label), end; it != end; ++it)
            s.labels[(*it)[1]] = (*it)[2];
        s.value = std::stod(m[4]);
        out.emplace(m[1], std::move(s));
    }
    return out;
}

double valueOf(const std::multimap<std::string, Sample>& samples, const std::string& name,
               const std::map<std::string, std::string>& labels) {
    auto [b, e] = samples.equal_range(name);
    for (auto it = b; it != e; ++it) {
        bool match = true;
        for (const auto& [k, v] : labels) match = match && it->second.labels.contains(k) && it->second.labels.at(k) == v;
        if (match) return it->second.value;
    }
    return -1;
}

// Requests are counted under their route pattern (never the raw path), unmatched ones under one
// label; the gauges and the process metrics are there; the operations routes are not counted.
TEST(Metrics, CountsByRoutePattern) {
    testing::TestService s([](api::ApiRouter& r) {
        r.GET("/thing/detail/:id", [](http::Context& c, api::ApiSession&) { return api::Ok(std::string(c.Param("id"))); });
        api::RegOperations(r.Svc(), {.busConnected = {}, .busReconnections = [] { return 3.0; }});
    });
    for (const char* path : {"/thing/detail/a", "/thing/detail/b", "/thing/detail/c", "/no/such/path"})
        ASSERT_TRUE(testing::Request(s.Port(), testing::Get(path)).ok);
    ASSERT_EQ(testing::Request(s.Port(), testing::Get("/healthz")).status, 200);
    const auto r = testing::Request(s.Port(), testing::Get("/metrics"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), http::kMetricsContentType);
    const auto samples = parseExposition(r.body);

    EXPECT_EQ(valueOf(samples, "wren_http_requests_total", {{"route", "/thing/detail/:id"}, {"method", "GET"}, {"status", "200"}}), 3);
    EXPECT_EQ(valueOf(samples, "wren_http_requests_total", {{"route", "unmatched"}, {"status", "404"}}), 1);
    EXPECT_EQ(valueOf(samples, "wren_http_request_duration_seconds_count", {{"route", "/thing/detail/:id"}}), 3);
    EXPECT_EQ(valueOf(samples, "wren_bus_reconnections_total", {}), 3);
    EXPECT_EQ(valueOf(samples, "wren_worker_queue_length", {}), 0);
    EXPECT_EQ(valueOf(samples, "wren_http_requests_in_flight", {}), 0);
    EXPECT_GT(valueOf(samples, "process_resident_memory_bytes", {}), 0);
    EXPECT_GT(valueOf(samples, "process_open_fds", {}), 0);
    EXPECT_GE(valueOf(samples, "process_cpu_seconds_total", {}), 0);
    for (const auto& [name, sample] : samples) {
        if (!sample.labels.contains("route")) continue;
        EXPECT_EQ(sample.labels.at("route").find("/thing/detail/a"), std::string::npos) << "a raw path became a label";
        EXPECT_NE(sample.labels.at("route"), "/healthz") << "operations routes are not counted";
    }
}

// A check that fails is down, one that does not answer in time is timeout (and stays so for a
// while without a wait), and a result is reused for a while instead of asking again.
TEST(Readiness, StatesAndReuse) {
    std::atomic<int> upCalls{0};
    std::atomic<bool> release{false};
    api::Readiness r(
        {{"up", [&]() -> Status { ++upCalls; return {}; }},
         {"down", []() -> Status { return Fail("refused"); }},
         {"slow", [&]() -> Status {
              for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
              return {};
          }}},
        std::chrono::milliseconds(600), std::chrono::milliseconds(60'000));
    const auto started = std::chrono::steady_clock::now();
    const auto first = r.Probe();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].state, api::Readiness::State::Up);
    EXPECT_EQ(first[1].state, api::Readiness::State::Down);
    EXPECT_EQ(first[2].state, api::Readiness::State::Timeout);
    // While the slow check still hangs, a probe hears so at once instead of waiting again.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(r.Probe()[2].state, api::Readiness::State::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(300));
    release = true;
    for (int i = 0; i < 100; ++i) {
        if (r.Probe()[2].state == api::Readiness::State::Up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(r.Probe()[2].state, api::Readiness::State::Up) << "the slow check's late answer counts";
    EXPECT_EQ(upCalls, 1) << "a fresh result is reused";
}

}  // namespace
}  // namespace wren
