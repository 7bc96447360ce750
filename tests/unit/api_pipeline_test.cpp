// The order of the whole middleware chain, per kind of route, as the service builds it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/openapi.hpp"
#include "api/operations.hpp"
#include "api/pipeline.hpp"
#include "api/router.hpp"
#include "api/service.hpp"
#include "comm/redis_client.hpp"
#include "http_harness.hpp"

namespace wren {
namespace {

using Names = std::vector<std::string>;

Names namesOf(const std::vector<std::string_view>& stages) { return Names(stages.begin(), stages.end()); }

// The chain of the route `method pattern`, by stage name; empty when there is no such route.
Names chainOf(const http::Engine& e, std::string_view method, std::string_view pattern) {
    for (const auto& r : e.Routes().Routes()) {
        if (r->method == method && r->pattern == pattern) {
            EXPECT_EQ(r->stages.size(), r->chain.size()) << pattern;
            return namesOf(r->stages);
        }
    }
    ADD_FAILURE() << "no route " << method << " " << pattern;
    return {};
}

std::shared_ptr<api::Service> serviceWithTable() {
    api::ServiceOptions o;
    o.engine.verbose = false;
    auto svc = api::NewServiceCore(testing::TestConf(), nullptr, nullptr, std::move(o));
    api::RegRouters(*svc);
    api::RegOperations(*svc, {});
    api::ApiRouter extra(api::ApiRoutesGroup(*svc, "/pinned"), svc.get());
    extra.GETJWTKEY("/keyed", [](http::Context&, api::ApiSession&) { return api::Ok(1); }, {"k"});
    return svc;
}

// The content routes of a service with a database (which no test here reaches) and `redis`.
std::shared_ptr<api::Service> serviceWithDatabase(const conf::AppConf& app, std::shared_ptr<comm::RedisClient> redis) {
    api::ServiceOptions o;
    o.engine.verbose = false;
    auto svc = api::NewServiceCore(app, std::make_shared<db::MongoDB>(), std::move(redis), std::move(o));
    api::RegRouters(*svc);
    return svc;
}

// The chain of a content route: the stages every API route takes, then `tail`.
Names withHead(std::vector<std::string> tail) {
    Names n = {"access log", "recovery", "metrics", "session", "console answers", "cors", "request logger"};
    n.insert(n.end(), tail.begin(), tail.end());
    return n;
}

// Static files, the console's among them, skip CORS (the images take their caching stage, the
// console its headers) and the request logger; open routes skip the
// token check, those that read get their answers tagged, and those that write take the open write
// limit in its place; token routes, with or without
// permission keys, get the token check; not-found answers get the engine-wide stages; the
// operators' routes get none.
TEST(Pipeline, OrderOfEachChain) {
    auto svc = serviceWithTable();
    const http::Engine& e = *svc->Engine;
    const Names staticChain = {"access log", "recovery", "metrics", "session", "image caching", "static files"};
    const Names openChain = {"access log", "recovery",       "metrics",         "session", "console answers",
                             "cors",       "request logger", "conditional get", "wrapper"};
    const Names tokenChain = {"access log", "recovery",       "metrics",     "session", "console answers",
                              "cors",       "request logger", "token check", "wrapper"};
    const Names tokenReadChain = {"access log", "recovery",       "metrics",     "session",         "console answers",
                                  "cors",       "request logger", "token check", "conditional get", "wrapper"};
    const Names openWriteChain = {"access log", "recovery",       "metrics",          "session", "console answers",
                                  "cors",       "request logger", "open write limit", "wrapper"};
    const Names consoleChain = {"access log", "recovery", "metrics", "session", "console headers", "static files"};
    const Names filesChain = {"access log", "recovery", "metrics", "session", "download headers", "static files"};
    const Names operationsChain = {"operations routes"};
    struct Case {
        const char* method;
        const char* pattern;
        const Names& chain;
    };
    const Case cases[] = {
        {"GET", "/asset/images/*filepath", staticChain},
        {"HEAD", "/asset/images/*filepath", staticChain},
        {"GET", "/asset/files/*filepath", filesChain},
        {"HEAD", "/asset/files/*filepath", filesChain},
        {"GET", "/admin/*filepath", consoleChain},
        {"HEAD", "/admin/*filepath", consoleChain},
        {"GET", "/category/list", openChain},
        {"GET", "/article/detail/:id", openChain},
        {"POST", "/category/create", tokenChain},
        {"POST", "/article/update", tokenChain},
        {"GET", "/pinned/keyed", tokenReadChain},
        {"POST", "/report/create", openWriteChain},
        {"POST", "/report/update", tokenChain},
        {"GET", "/healthz", operationsChain},
        {"GET", "/metrics", operationsChain},
    };
    for (const auto& c : cases) EXPECT_EQ(chainOf(e, c.method, c.pattern), c.chain) << c.pattern;
    EXPECT_EQ(namesOf(e.Stages()), (Names{"access log", "recovery", "metrics", "session", "console answers", "cors"}));
    // Every route of the table is one of these kinds.
    for (const auto& r : e.Routes().Routes()) {
        const Names got = namesOf(r->stages);
        EXPECT_TRUE(got == staticChain || got == consoleChain || got == filesChain || got == openChain ||
                    got == openWriteChain || got == tokenChain || got == tokenReadChain || got == operationsChain)
            << r->method << " " << r->pattern;
    }
}

// With a database, every write route takes the idempotency keys after its token check or
// open write limit, right before the wrapper; reads do not.
TEST(Pipeline, WritesTakeIdempotencyKeys) {
    auto svc = serviceWithDatabase(testing::TestConf(), nullptr);
    const http::Engine& e = *svc->Engine;
    struct Case {
        const char* method;
        const char* pattern;
        Names chain;
    };
    const Case cases[] = {
        {"GET", "/category/list", withHead({"conditional get", "wrapper"})},
        {"POST", "/category/create", withHead({"token check", "idempotency keys", "wrapper"})},
        {"POST", "/report/create", withHead({"open write limit", "idempotency keys", "wrapper"})},
    };
    for (const auto& c : cases) EXPECT_EQ(chainOf(e, c.method, c.pattern), c.chain) << c.pattern;
    // The API description names the header where the stage is, and only there.
    const auto doc = nlohmann::json::parse(api::OpenApiDocument(*svc));
    const auto names = [&](const char* path, const char* method) {
        Names n;
        for (const auto& p : doc["paths"][path][method].value("parameters", nlohmann::json::array()))
            n.push_back(p["name"]);
        return n;
    };
    EXPECT_EQ(names("/category/create", "post"), Names{"Idempotency-Key"});
    EXPECT_EQ(names("/category/delete/{id}", "post"), (Names{"id", "Idempotency-Key"}));
    EXPECT_EQ(names("/category/list", "get"), (Names{"page", "size", "query", "If-None-Match"}));
    // And the answers the stage gives beside the envelope.
    const auto statuses = [&](const char* path, const char* method) {
        Names n;
        for (const auto& [status, r] : doc["paths"][path][method]["responses"].items()) n.push_back(status);
        return n;
    };
    EXPECT_EQ(statuses("/category/create", "post"), (Names{"200", "400", "403", "409", "413", "422", "503"}));
    EXPECT_TRUE(doc["paths"]["/category/create"]["post"]["responses"]["409"]["headers"].contains("Retry-After"));
    EXPECT_EQ(statuses("/category/list", "get"), (Names{"200", "304"}));
}

// With the answer cache on, the content reads take it inside the conditional get, other
// reads do not; every write moves the content version around the idempotency keys.
TEST(Pipeline, CacheStagesWhenOn) {
    conf::AppConf app = testing::TestConf();
    app.Cache.Enabled = true;
    // The client contacts no server until its first command.
    auto svc = serviceWithDatabase(app, std::make_shared<comm::RedisClient>(comm::RedisOptions{.Addr = "127.0.0.1:1"}));
    const http::Engine& e = *svc->Engine;
    const Names cachedRead = withHead({"conditional get", "answer cache", "wrapper"});
    struct Case {
        const char* method;
        const char* pattern;
        Names chain;
    };
    const Case cases[] = {
        {"GET", "/category/list", cachedRead},
        {"GET", "/category/detail/:id", cachedRead},
        {"GET", "/article/search", cachedRead},
        {"GET", "/banner/list", cachedRead},
        {"GET", "/report/detail/:id", cachedRead},
        {"GET", "/printr", withHead({"conditional get", "wrapper"})},
        {"POST", "/category/create", withHead({"token check", "content version", "idempotency keys", "wrapper"})},
        {"POST", "/report/create", withHead({"open write limit", "content version", "idempotency keys", "wrapper"})},
        {"GET", "/sync", withHead({"token check", "content version", "idempotency keys", "wrapper"})},
    };
    for (const auto& c : cases) EXPECT_EQ(chainOf(e, c.method, c.pattern), c.chain) << c.pattern;
}

// Once a route group exists, engine-wide middleware would miss it: adding some is refused.
TEST(Pipeline, EngineMiddlewareAfterFirstGroupIsRefused) {
    http::EngineOptions o;
    o.verbose = false;
    http::Engine e(o);
    e.Use([](http::Context& c) { c.Next(); }, "first");
    e.Root();
    EXPECT_THROW(e.Use([](http::Context& c) { c.Next(); }, "late"), std::logic_error);
    EXPECT_EQ(namesOf(e.Stages()), Names{"first"});
}

}  // namespace
}  // namespace wren
