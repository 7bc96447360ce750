#include "api/operations.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "api/cached_reads.hpp"
#include "api/openapi.hpp"
#include "api/pipeline.hpp"
#include "api/readiness.hpp"
#include "api/service.hpp"
#include "db/db.hpp"
#include "db/redis.hpp"
#include "util/json.hpp"

namespace wren::api {
namespace {

// Each check waits at most this long; a result serves the probes of this long.
constexpr auto kCheckTimeout = std::chrono::milliseconds(800);
constexpr auto kReuseResult = std::chrono::milliseconds(1000);

// {"status":"up","checks":{"name":"up",...}}
std::string probeJson(const std::vector<Readiness::Outcome>& outcomes, bool up) {
    json::Writer w;
    w.BeginObject().Key("status").String(up ? "up" : "down").Key("checks").BeginObject();
    for (const auto& o : outcomes) w.Key(o.name).String(StateName(o.state));
    w.EndObject().EndObject();
    return w.Take();
}

std::vector<ReadinessCheck> checks(const Service& svc, const OperationsProbes& probes) {
    std::shared_ptr<db::MongoDB> mongo = svc.Mongo;
    std::shared_ptr<comm::RedisClient> redis = svc.Redis;
    std::vector<ReadinessCheck> out = {
        {"mongo",
         [mongo]() -> Status {
             if (!mongo) return Fail("no database");
             return db::PingMongo(*mongo);
         }},
        {"bus",
         [connected = probes.busConnected]() -> Status {
             if (!connected || !connected()) return Fail("bus not connected");
             return {};
         }},
        {"redis",
         [redis]() -> Status {
             if (!redis) return Fail("no redis client");
             return db::PingRedis(*redis);
         }},
    };
    // Redis answers but refuses to store the content version (full): the copy serves, from
    // the database only.
    if (std::shared_ptr<ReadCache> cache = svc.Cache)
        out.push_back({"cache", [cache]() -> Status {
                           if (cache->version.Refused()) return Fail("redis refuses the content version");
                           return {};
                       }});
    return out;
}

void addRoute(Service& svc, std::string pattern, http::HandlerFunc handler, bool offload, bool blocks = false) {
    http::Route r;
    r.method = "GET";
    r.pattern = std::move(pattern);
    r.chain = {std::move(handler)};
    r.stages = {kOperationsStage};
    r.offload = offload;
    r.blocks = blocks;
    svc.Engine->AddRoute(std::move(r));
}

}  // namespace

void RegOperations(Service& svc, OperationsProbes probes) {
    http::Metrics& m = *svc.Metrics;
    const http::Engine* engine = svc.Engine.get();
    m.AddGauge("wren_worker_queue_length", "Requests waiting for a free worker",
               [engine] { return static_cast<double>(engine->QueuedRequests()); });
    if (probes.busReconnections)
        m.AddCounter("wren_bus_reconnections_total", "Reconnections of the bus since start", probes.busReconnections);

    addRoute(
        svc, "/healthz",
        [](http::Context& c) {
            c.Write(200, "application/json; charset=utf-8", probeJson({{"process", Readiness::State::Up}}, true));
        },
        false);

    // Probing blocks for up to the check time-out: on a worker.
    auto readiness = std::make_shared<Readiness>(checks(svc, probes), kCheckTimeout, kReuseResult);
    addRoute(
        svc, "/readyz",
        [readiness, stopping = probes.stopping](http::Context& c) {
            auto outcomes = readiness->Probe();
            // A stopping copy is out of the balancer's rotation whatever its servers say.
            if (stopping && stopping()) outcomes.push_back({"stopping", Readiness::State::Down});
            bool up = true;
            for (const auto& o : outcomes) up = up && o.state == Readiness::State::Up;
            c.Write(up ? 200 : 503, "application/json; charset=utf-8", probeJson(outcomes, up));
        },
        true, true);

    addRoute(
        svc, "/metrics",
        [metrics = svc.Metrics](http::Context& c) { c.Write(200, http::kMetricsContentType, metrics->Scrape()); },
        true);

    // Registered last, so the description includes itself; built at the first request,
    // when every route is in place.
    const Service* s = &svc;
    auto doc = std::make_shared<std::once_flag>();
    auto text = std::make_shared<std::string>();
    addRoute(
        svc, "/openapi.json",
        [s, doc, text](http::Context& c) {
            std::call_once(*doc, [&] { *text = OpenApiDocument(*s); });
            const std::string base = s->Conf ? s->Conf->PublicBaseUrl : std::string();
            c.Write(200, "application/json", OpenApiWithServer(*text, OpenApiServerUrl(base, c.Host())));
        },
        true);
}

}  // namespace wren::api
