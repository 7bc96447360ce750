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
#include "util/console.hpp"
#include "util/json.hpp"

namespace wren::api {
namespace {

// Each check waits at most this long; a result serves the probes of this long.
constexpr auto kCheckTimeout = std::chrono::milliseconds(800);
constexpr auto kReuseResult = std::chrono::milliseconds(1000);

std::vector<ReadinessCheck> checks(const Service& svc, const OperationsProbes& probes) {
    std::shared_ptr<db::MongoDB> mongo = svc.Mongo;
    std::shared_ptr<comm::RedisClient> redis = svc.Redis;
    std::vector<ReadinessCheck> out = {
        {"mongo",
         [mongo]() -> Status {
             if (!mongo) return Fail("no database");
             return db::PingMongo(*mongo);
         },
         true},
        {"bus",
         [connected = probes.busConnected]() -> Status {
             if (!connected || !connected()) return Fail("bus not connected");
             return {};
         },
         true},
        {"redis",
         [redis]() -> Status {
             if (!redis) return Fail("no redis client");
             return db::PingRedis(*redis);
         },
         true},
    };
    // Redis answers but refuses to store the content version (full): the copy serves, from
    // the database only. Redis is every copy's, so this degrades the copy like Redis down.
    if (std::shared_ptr<ReadCache> cache = svc.Cache)
        out.push_back({"cache",
                       [cache]() -> Status {
                           if (cache->version.Refused()) return Fail("redis refuses the content version");
                           return {};
                       },
                       true});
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
            c.Write(200, "application/json; charset=utf-8",
                    ReadinessJson({{"process", Readiness::State::Up}}, {200, "up"}));
        },
        false);

    // Probing blocks for up to the check time-out: on a worker.
    auto all = checks(svc, probes);
    for (auto& more : probes.more) all.push_back(std::move(more));
    auto readiness = std::make_shared<Readiness>(std::move(all), kCheckTimeout, kReuseResult);
    readiness->OnChange([](const Readiness::Outcome& o) { console::Println(ReadinessChangeLine(o)); });
    auto probe = [readiness, stopping = probes.stopping] {
        auto outcomes = readiness->Probe();
        // A stopping copy is out of the balancer's rotation whatever its servers say.
        if (stopping && stopping()) outcomes.push_back({"stopping", Readiness::State::Down});
        return outcomes;
    };
    // What a balancer or an orchestrator polls: can this copy serve?
    addRoute(
        svc, "/readyz",
        [probe](http::Context& c) {
            const auto outcomes = probe();
            const auto verdict = CopyVerdict(outcomes);
            c.Write(verdict.status, "application/json; charset=utf-8", ReadinessJson(outcomes, verdict));
        },
        true, true);
    // What an operator's monitoring polls: does every dependency answer?
    addRoute(
        svc, "/readyz/dependencies",
        [probe](http::Context& c) {
            const auto outcomes = probe();
            const auto verdict = DependencyVerdict(outcomes);
            c.Write(verdict.status, "application/json; charset=utf-8", ReadinessJson(outcomes, verdict));
        },
        true, true);
    // The states as last probed, read without waiting (this route runs on an I/O thread): 1 up, 0 not.
    std::vector<std::string> names;
    for (const auto& o : readiness->Names()) names.push_back(o);
    for (size_t i = 0; i < names.size(); ++i) {
        m.AddGauge("wren_readiness_check", "Readiness checks by name: 1 up, 0 down or timed out", {{"check", names[i]}},
                   [readiness, i] {
                       const auto outcomes = readiness->Last();
                       return i < outcomes.size() && outcomes[i].state == Readiness::State::Up ? 1.0 : 0.0;
                   });
    }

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
