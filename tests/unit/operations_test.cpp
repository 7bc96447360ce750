// The operators' routes: the API description covers exactly what is registered (and the
// README's route table says the same), metrics count by route pattern, readiness states.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "api/article.hpp"
#include "api/openapi.hpp"
#include "api/operations.hpp"
#include "api/readiness.hpp"
#include "api/route_scopes.hpp"
#include "api/upload.hpp"
#include "db/model/article.hpp"
#include "db/model/category.hpp"
#include "db/repo/result.hpp"
#include "http_harness.hpp"
#include "util/json.hpp"

namespace wren {
namespace {

using Json = nlohmann::json;
using RouteKey = std::tuple<std::string, std::string, bool, std::string>;  // method, path, token, scope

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
    for (const auto& r : svc.Engine->Routes().Routes()) {
        const auto token = svc.TokenRoutes.find(r->method + " " + r->pattern);
        out.emplace(r->method, api::OpenApiPath(r->pattern), token != svc.TokenRoutes.end(),
                    token != svc.TokenRoutes.end() ? token->second : "");
    }
    return out;
}

std::string upper(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// Every registered route is described with its method, token requirement and scope, and nothing else is.
TEST(OpenApi, DescribesExactlyTheRegisteredRoutes) {
    auto svc = fullService();
    const Json doc = Json::parse(api::OpenApiDocument(*svc));
    EXPECT_EQ(doc["openapi"], "3.1.0");
    std::set<RouteKey> described;
    for (const auto& [path, ops] : doc["paths"].items())
        for (const auto& [method, op] : ops.items()) {
            const Json needed = op.contains("security") ? op["security"][0]["bearer"] : Json::array();
            described.emplace(upper(method), path, op.contains("security"),
                              needed.empty() ? "" : needed[0].get<std::string>());
        }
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
    EXPECT_EQ(params, (std::vector<std::string>{"page", "size", "query", "If-None-Match"}));
    const auto success = [](const nlohmann::ordered_json& op) {
        return op["responses"]["200"]["content"]["application/json"]["schema"]["oneOf"][0]["properties"]["result"];
    };
    EXPECT_EQ(success(list)["$ref"], "#/components/schemas/ArticlePage");
    const auto& detail = paths["/article/detail/{id}"]["get"];
    EXPECT_EQ(detail["parameters"][0]["in"], "path");
    EXPECT_EQ(success(detail)["$ref"], "#/components/schemas/Article");
    // List items are stored documents: the article list's projection, keys in byte order, nothing null.
    std::vector<std::string> projected(api::ArticleProjects.begin(), api::ArticleProjects.end());
    std::sort(projected.begin(), projected.end());
    std::vector<std::string> itemKeys;
    for (const auto& [k, v] : schemas["ArticleItem"]["properties"].items()) itemKeys.push_back(k);
    EXPECT_EQ(itemKeys, projected);
    EXPECT_EQ(schemas["CategoryItem"]["properties"]["sort"]["type"], "integer");
    EXPECT_EQ(schemas["CategoryPage"]["properties"]["list"]["items"]["$ref"], "#/components/schemas/CategoryItem");
    // The upload forms name the fields the handlers read.
    const auto form = [&](const char* path) {
        return paths[path]["post"]["requestBody"]["content"]["multipart/form-data"]["schema"]["required"][0];
    };
    EXPECT_EQ(form("/upload/file"), std::string(api::kFileField));
    EXPECT_EQ(form("/upload/image"), std::string(api::kImageField));
    EXPECT_FALSE(paths["/category/list"]["get"].contains("security"));
    EXPECT_TRUE(paths["/readyz"]["get"]["responses"].contains("503"));
}

// Whether every schema reachable from `schema` says what it holds (a type, a constant, a
// reference or a choice of such); the places that do not go to `untyped`.
void findUntyped(const nlohmann::json& schema, const nlohmann::json& components, const std::string& where,
                 std::set<std::string>& seen, std::vector<std::string>& untyped) {
    if (schema.contains("$ref")) {
        const std::string name = schema["$ref"].get<std::string>().substr(std::string("#/components/schemas/").size());
        if (!components.contains(name)) return untyped.push_back(where + " -> missing " + name);
        if (seen.insert(name).second) findUntyped(components[name], components, name, seen, untyped);
        return;
    }
    bool choice = false;
    for (const char* k : {"oneOf", "anyOf", "allOf"}) {
        if (!schema.contains(k)) continue;
        choice = true;
        for (size_t i = 0; i < schema[k].size(); ++i)
            findUntyped(schema[k][i], components, where + "/" + k + "/" + std::to_string(i), seen, untyped);
    }
    if (!choice && !schema.contains("type") && !schema.contains("const") && !schema.contains("enum"))
        untyped.push_back(where);
    if (schema.contains("properties"))
        for (const auto& [k, v] : schema["properties"].items())
            findUntyped(v, components, where + "." + k, seen, untyped);
    if (schema.contains("items")) findUntyped(schema["items"], components, where + "[]", seen, untyped);
    if (schema.contains("additionalProperties") && schema["additionalProperties"].is_object())
        findUntyped(schema["additionalProperties"], components, where + ".*", seen, untyped);
}

// Every route's parameters, body and answers are typed through and through, and every POST
// route but the deletes and the restores takes a described body.
TEST(OpenApi, EveryBodyAndAnswerIsTyped) {
    auto svc = fullService();
    const Json doc = Json::parse(api::OpenApiDocument(*svc));
    const Json& components = doc["components"]["schemas"];
    std::vector<std::string> untyped;
    for (const auto& [path, ops] : doc["paths"].items()) {
        for (const auto& [method, op] : ops.items()) {
            const std::string at = upper(method) + " " + path;
            std::set<std::string> seen;
            for (const auto& p : op.value("parameters", Json::array()))
                findUntyped(p["schema"], components, at + " parameter " + p["name"].get<std::string>(), seen, untyped);
            if (op.contains("requestBody"))
                for (const auto& [type, c] : op["requestBody"]["content"].items())
                    findUntyped(c["schema"], components, at + " body " + type, seen, untyped);
            else if (method == "post" && path.find("/delete/") == std::string::npos &&
                     path.find("/restore/") == std::string::npos)
                untyped.push_back(at + " has no body");
            ASSERT_TRUE(op.contains("responses")) << at;
            for (const auto& [status, r] : op["responses"].items()) {
                if (!r.contains("content")) continue;  // an answer without a body
                for (const auto& [type, c] : r["content"].items())
                    findUntyped(c["schema"], components, at + " " + status + " " + type, seen, untyped);
            }
        }
    }
    EXPECT_EQ(untyped, std::vector<std::string>{});
}

// Each route names the answers its stages give beside the envelope, with their headers (the
// idempotency keys' answers: Pipeline.WritesTakeIdempotencyKeys), and
// the envelope's two forms differ in errorNo, so a generated client narrows on it.
TEST(OpenApi, AnswersOfEachStage) {
    auto svc = fullService();
    const Json doc = Json::parse(api::OpenApiDocument(*svc));
    struct Case {
        const char* method;
        const char* path;
        std::set<std::string> statuses;
        std::set<std::string> okHeaders;
    };
    const Case cases[] = {
        {"get", "/category/list", {"200", "304"}, {"ETag", "Cache-Control"}},
        {"post", "/category/create", {"200", "403", "413"}, {"WWW-Authenticate"}},  // 403: a scope it lacks
        {"post", "/report/create", {"200", "413", "429"}, {}},
        {"post", "/upload/file", {"200", "403", "413"}, {"WWW-Authenticate"}},
        {"get", "/readyz", {"200", "503"}, {}},
    };
    for (const auto& c : cases) {
        const Json& op = doc["paths"][c.path][c.method];
        std::set<std::string> statuses, headers;
        for (const auto& [status, r] : op["responses"].items()) statuses.insert(status);
        const Json okHeaders = op["responses"]["200"].value("headers", Json::object());
        for (const auto& [name, h] : okHeaders.items()) headers.insert(name);
        EXPECT_EQ(statuses, c.statuses) << c.path;
        EXPECT_EQ(headers, c.okHeaders) << c.path;
    }
    const Json& limited = doc["paths"]["/report/create"]["post"]["responses"]["429"];
    EXPECT_TRUE(limited["headers"].contains("Retry-After"));
    EXPECT_EQ(limited["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/Failure");
    const Json envelope =
        doc["paths"]["/category/list"]["get"]["responses"]["200"]["content"]["application/json"]["schema"];
    EXPECT_EQ(envelope["oneOf"][0]["properties"]["errorNo"]["const"], 200);
    const Json codes = doc["components"]["schemas"]["Failure"]["properties"]["errorNo"]["enum"];
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 200), 0) << codes;
    const Json form = doc["paths"]["/upload/image"]["post"]["requestBody"]["content"]["multipart/form-data"];
    EXPECT_EQ(form["schema"]["properties"]["image"]["format"], "binary");
    EXPECT_EQ(form["encoding"]["image"]["contentType"], "application/octet-stream");
}

// The hand-written answer schemas have exactly the members their writers write.
TEST(OpenApi, AnswerSchemasMatchTheirWriters) {
    auto svc = fullService();
    const Json schemas = Json::parse(api::OpenApiDocument(*svc))["components"]["schemas"];
    const auto written = [](const auto& value) {
        json::Writer w;
        WriteJson(w, value);
        const Json parsed = Json::parse(w.Take());
        std::set<std::string> keys;
        for (const auto& [k, v] : parsed.items()) keys.insert(k);
        return keys;
    };
    const auto described = [&](const char* name) {
        std::set<std::string> keys;
        for (const auto& [k, v] : schemas[name]["properties"].items()) keys.insert(k);
        return keys;
    };
    EXPECT_EQ(described("UploadAnswer"), written(api::UploadAnswer{}));
    EXPECT_EQ(described("ImageAnswer"), written(api::ImageAnswer{.id = "its record"}));
    EXPECT_EQ(described("UploadPolicy"), written(api::ObsUploadPolicy{}));
    EXPECT_EQ(described("DeleteSummary"), written(repo::DeleteSummary{}));
    EXPECT_EQ(described("UpdateSummary"), written(repo::UpdateSummary{}));
    EXPECT_EQ(described("ReportPage"), written(repo::PageResult{}));
}

// The servers entry: publicBaseUrl when set, else the request's host when it is a plain one, else "/".
TEST(OpenApi, ServerFromTheBaseAddressOrTheHost) {
    struct Case {
        const char* base;
        const char* host;
        const char* url;
    };
    const Case cases[] = {
        {"https://site.example/asset/", "127.0.0.1:8080", "https://site.example"},  // the setting's origin wins
        {"http://127.0.0.1:8080", "h:1", "http://127.0.0.1:8080"},                  // a base without a path
        {"", "127.0.0.1:8080", "http://127.0.0.1:8080"},                            // else the host the caller named
        {"", "[::1]:8080", "http://[::1]:8080"},                                    // a literal IPv6 host
        {"  ", "wren.local", "http://wren.local"},                                  // a blank setting counts as unset
        {"", "", "/"},                  // no host: the document's own server
        {"", "evil.example/\"x", "/"},  // a host with other characters is not copied
    };
    for (const Case& tc : cases)
        EXPECT_EQ(api::OpenApiServerUrl(tc.base, tc.host), tc.url) << tc.base << "|" << tc.host;

    auto svc = fullService();
    const Json doc = Json::parse(api::OpenApiWithServer(api::OpenApiDocument(*svc), "http://h:1"));
    EXPECT_EQ(doc["servers"], Json::parse(R"([{"url":"http://h:1"}])"));
    EXPECT_EQ(doc["openapi"], "3.1.0");
}

// The README's route table lists the registered routes, methods, token requirements and scopes.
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
    static const std::regex row(R"(\| (GET|HEAD|POST|DELETE) \| `([^`]+)` \| (yes|) *\| (?:`([^`]*)`)? *\|)");
    const std::string table = readme.substr(from, to - from);
    for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it)
        listed.emplace((*it)[1], (*it)[2], (*it)[3] == "yes", (*it)[4]);
    auto svc = fullService();
    std::ostringstream want;
    for (const auto& [m, p, t, scope] : registered(*svc))
        want << "| " << m << " | `" << p << "` | " << (t ? "yes" : "") << " | "
             << (scope.empty() ? "" : "`" + scope + "`") << " |\n";
    EXPECT_EQ(listed, registered(*svc)) << "the rows the table needs:\n" << want.str();
}

// Every token route names its scope in the table of scopes, and every row of that table
// names a token route (a row that matches none is a misspelt path).
TEST(Scopes, EveryTokenRouteHasOne) {
    auto svc = fullService();
    for (const auto& [route, scope] : svc->TokenRoutes)
        EXPECT_FALSE(scope.empty()) << route << " needs a row in the table of scopes (src/api/route_scopes.cpp)";
    for (const api::RouteScope& r : api::RouteScopes())
        EXPECT_TRUE(svc->TokenRoutes.contains(std::string(r.method) + " " + std::string(r.path)))
            << r.method << " " << r.path << " is in the table of scopes but is no token route";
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
        for (const auto& [k, v] : labels)
            match = match && it->second.labels.contains(k) && it->second.labels.at(k) == v;
        if (match) return it->second.value;
    }
    return -1;
}

// Requests are counted under their route pattern (never the raw path), unmatched ones under one
// label; the gauges and the process metrics are there; the operations routes are not counted.
TEST(Metrics, CountsByRoutePattern) {
    testing::TestService s([](api::ApiRouter& r) {
        r.GET("/thing/detail/:id",
              [](http::Context& c, api::ApiSession&) { return api::Ok(std::string(c.Param("id"))); });
        api::RegOperations(r.Svc(), {.busConnected = {}, .busReconnections = [] { return 3.0; }});
    });
    for (const char* path : {"/thing/detail/a", "/thing/detail/b", "/thing/detail/c", "/no/such/path"})
        ASSERT_TRUE(testing::Request(s.Port(), testing::Get(path)).ok);
    ASSERT_EQ(testing::Request(s.Port(), testing::Get("/healthz")).status, 200);
    const auto r = testing::Request(s.Port(), testing::Get("/metrics"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), http::kMetricsContentType);
    const auto samples = parseExposition(r.body);

    EXPECT_EQ(valueOf(samples, "wren_http_requests_total",
                      {{"route", "/thing/detail/:id"}, {"method", "GET"}, {"status", "200"}}),
              3);
    EXPECT_EQ(valueOf(samples, "wren_http_requests_total", {{"route", "unmatched"}, {"status", "404"}}), 1);
    EXPECT_EQ(valueOf(samples, "wren_http_request_duration_seconds_count", {{"route", "/thing/detail/:id"}}), 3);
    EXPECT_EQ(valueOf(samples, "wren_bus_reconnections_total", {}), 3);
    EXPECT_EQ(valueOf(samples, "wren_worker_queue_length", {}), 0);
    EXPECT_EQ(valueOf(samples, "wren_http_requests_in_flight", {}), 0);
    EXPECT_EQ(valueOf(samples, "wren_build_info", {}), 1);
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
    using Clock = api::Readiness::Clock;
    std::atomic<int> upCalls{0};
    std::atomic<int> slowCalls{0};
    std::latch release(1);
    std::atomic<Clock::rep> ticks{0};  // the clock the reuse of results is dated by
    api::Readiness r({{"up",
                       [&]() -> Status {
                           ++upCalls;
                           return {};
                       }},
                      {"down", []() -> Status { return Fail("refused"); }},
                      {"slow",
                       [&]() -> Status {
                           ++slowCalls;
                           release.wait();
                           return {};
                       }}},
                     std::chrono::milliseconds(600), std::chrono::milliseconds(60'000),
                     [&] { return Clock::time_point(Clock::duration(ticks.load())); });
    // The slow check hangs until released: the probe answering at all shows it did not wait for it.
    const auto first = r.Probe();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].state, api::Readiness::State::Up);
    EXPECT_EQ(first[1].state, api::Readiness::State::Down);
    EXPECT_EQ(first[2].state, api::Readiness::State::Timeout);
    // While the slow check still hangs, a probe hears so instead of asking it again: had it
    // asked, the check would run a second time once released.
    EXPECT_EQ(r.Probe()[2].state, api::Readiness::State::Timeout);
    release.count_down();
    for (int i = 0; i < 500; ++i) {
        if (r.Probe()[2].state == api::Readiness::State::Up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a bounded poll for the late answer
    }
    EXPECT_EQ(r.Probe()[2].state, api::Readiness::State::Up) << "the slow check's late answer counts";
    EXPECT_EQ(slowCalls, 1) << "a probe while the check hung asked it again";
    EXPECT_EQ(upCalls, 1) << "a fresh result is reused";
    ticks += std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(60'000)).count();
    EXPECT_EQ(r.Probe()[0].state, api::Readiness::State::Up);
    EXPECT_EQ(upCalls, 2) << "a result as old as the reuse time is asked again";
}

// What the probes answer for each mix of states: the copy's own checks decide its
// readiness, shared dependencies only degrade it; the dependencies' view wants all up.
TEST(Readiness, Verdicts) {
    using S = api::Readiness::State;
    struct Row {
        const char* claim;
        std::vector<api::Readiness::Outcome> outcomes;
        int copy;
        std::string_view copyWord;
        int deps;
    };
    const api::Readiness::Outcome mongoUp{"mongo", S::Up, true}, mongoDown{"mongo", S::Down, true},
        redisSlow{"redis", S::Timeout, true}, stopping{"stopping", S::Down}, schemaUp{"migrations", S::Up},
        schemaSlow{"migrations", S::Timeout};
    const Row rows[] = {
        {"all up", {mongoUp, schemaUp}, 200, "up", 200},
        {"a shared dependency down degrades", {mongoDown, schemaUp}, 200, "degraded", 503},
        {"a shared dependency timing out degrades", {mongoUp, redisSlow}, 200, "degraded", 503},
        {"an own check down takes the copy out", {mongoUp, stopping}, 503, "down", 503},
        {"an own check timing out takes it out", {mongoDown, schemaSlow}, 503, "down", 503},
        {"no checks: up", {}, 200, "up", 200},
    };
    for (const auto& r : rows) {
        const auto copy = api::CopyVerdict(r.outcomes);
        EXPECT_EQ(copy.status, r.copy) << r.claim;
        EXPECT_EQ(copy.word, r.copyWord) << r.claim;
        EXPECT_EQ(api::DependencyVerdict(r.outcomes).status, r.deps) << r.claim;
    }
}

// The answer keeps its members as callers read them; only the copy's own checks say why.
TEST(Readiness, AnswerText) {
    using S = api::Readiness::State;
    EXPECT_EQ(api::ReadinessJson({{"mongo", S::Up, true}, {"stopping", S::Down}}, {503, "down"}),
              R"({"status":"down","checks":{"mongo":"up","stopping":"down"}})");
    EXPECT_EQ(api::ReadinessJson({{"mongo", S::Down, true, "mongo ping: No suitable servers at db1"},
                                  {"migrations", S::Down, false, "Dirty database version 7"}},
                                 {503, "down"}),
              R"({"status":"down","checks":{"mongo":"down","migrations":"down"},)"
              R"("reasons":{"migrations":"Dirty database version 7"}})");
}

}  // namespace
}  // namespace wren
