#pragma once
// The HTTP side of the service: the engine with its middleware chain, the token
// middleware, the Service record every handler reaches through its ApiSession, and the
// route table.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/controller.hpp"
#include "api/jwt.hpp"
#include "conf/app.hpp"
#include "db/db.hpp"
#include "http/engine.hpp"
#include "http/metrics.hpp"
#include "http/rate_limiter.hpp"

namespace wren::comm {
class RedisClient;
}
namespace wren::feed {
class Feed;
}

namespace wren::api {

// One per process, built before serving and read-only afterwards.
struct ReadCache;
class SiteSearch;
class RevisionLog;

struct Service {
    std::shared_ptr<http::Engine> Engine;
    std::shared_ptr<db::MongoDB> Mongo;
    std::shared_ptr<comm::RedisClient> Redis;  // holds the content version of the answer cache
    int32_t Port = 0;
    std::shared_ptr<UtilsJwt> JWT;
    std::shared_ptr<const conf::AppConf> Conf;
    // Beside the fields every handler knows: the request metrics, and the routes behind
    // the token middleware ("POST /category/create") with the scope each needs (empty: no
    // scope grants it), which the API description names.
    std::shared_ptr<http::Metrics> Metrics;
    std::map<std::string, std::string> TokenRoutes;
    // The per-client allowance of the write routes without a token; null when off.
    std::shared_ptr<http::RateLimiter> OpenWrites;
    // The answer cache of the content reads and the content version; null when off.
    std::shared_ptr<ReadCache> Cache;
    // This copy's full-text index of the articles (GET /search); null when off.
    std::shared_ptr<SiteSearch> Search;
    // The change feed every content write goes through; null when off.
    std::shared_ptr<feed::Feed> Feed;
    // The revisions each content write leaves, which the audit trail reads; null when off.
    std::shared_ptr<RevisionLog> Revisions;

    // Serves on ":" + Port until the server stops (a listen failure is printed); then returns.
    void Run();
};

// Builds the whole HTTP side, route table included, and publishes it through ApiService().
// An unusable token setting ends the process (status 1); a broken route table or stage
// order throws std::logic_error while routes are registered, for start-up to report.
std::shared_ptr<Service> NewHttpService(const conf::AppConf& app, std::shared_ptr<db::MongoDB> dbMongo,
                                        std::shared_ptr<comm::RedisClient> redisClient);

// The service before its routes: engine, middleware, static files, token middleware.
// NewHttpService is this plus RegRouters; tests use it to mount their own handlers.
struct ServiceOptions {
    http::EngineOptions engine;
    std::string imagesDir = "images";  // served under "/asset/images"
    std::string filesDir = "files";    // served under "/asset/files", as downloads
};
std::shared_ptr<Service> NewServiceCore(const conf::AppConf& app, std::shared_ptr<db::MongoDB> dbMongo,
                                        std::shared_ptr<comm::RedisClient> redisClient, ServiceOptions options);

// Sends the content writes through `feed` and adds its outbox series to the metrics.
// Before serving.
void UseFeed(Service& svc, std::shared_ptr<feed::Feed> feed);

// The service made by NewHttpService; null before.
const Service* ApiService();

// The whole route table.
void RegRouters(Service& svc);

// The request-logging middleware: after the chain, " =>%15s=> %s" with client and path.
http::HandlerFunc Logger();

}  // namespace wren::api
