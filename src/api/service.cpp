#include "api/service.hpp"

#include "api/article.hpp"
#include "api/banner.hpp"
#include "api/category.hpp"
#include "api/printr.hpp"
#include "api/report.hpp"

#include <atomic>

#include "api/router.hpp"
#include "http/cookie_session.hpp"
#include "http/middleware.hpp"
#include "util/console.hpp"
#include "util/crypto.hpp"

namespace wren::api {
namespace {

std::atomic<const Service*> gApiService{nullptr};

constexpr size_t kSessionKeyBytes = 14;

std::shared_ptr<const http::CookieStore> sessionStore(const conf::AppConf& app) {
    std::string key = app.Http.SessionKey;
    if (key.empty()) {
        // Sessions then last only as long as the process: say so, never show a key.
        console::Println("session key is not set (Http.SessionKey): using a random key for this process");
        key = crypto::RandomBytes(kSessionKeyBytes);
    }
    return std::make_shared<const http::CookieStore>("dcsession", std::move(key));
}

http::CorsConfig corsConfig() {
    http::CorsConfig c;
    c.allowMethods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
    c.allowHeaders = {"Origin", "Content-Length", "Content-Type", "authorization"};
    c.maxAgeSeconds = 12 * 3600;
    return c;
}

}  // namespace

std::shared_ptr<Service> NewServiceCore(const conf::AppConf& app, std::shared_ptr<db::MongoDB> dbMongo,
                                        std::shared_ptr<comm::RedisClient> redisClient, ServiceOptions options) {
    // The order of these steps fixes which middleware each route gets.
    // 1. access log, then fault recovery: on everything, not-found answers included.
    std::shared_ptr<http::Engine> engine = http::NewDefaultEngine(options.engine);
    // 1b. metrics by route pattern; its answers are the ones the client gets.
    auto metrics = std::make_shared<http::Metrics>();
    engine->Use(http::Metrics::Middleware(metrics));
    // 2. every request gets a session handle; none is issued unless saved.
    engine->Use(http::Sessions(sessionStore(app)));
    // 3. static images: only the middleware so far (no CORS, no request log).
    engine->Root().Static("/asset/images", options.imagesDir);
    // 4. CORS for everything registered from here on, and for not-found answers.
    engine->Use(http::Cors(corsConfig()));
    // 5. the token middleware (ends the process on an unusable key).
    auto jwt = NewUitlsJwt(app);

    auto svc = std::make_shared<Service>();
    svc->Engine = std::move(engine);
    svc->Mongo = std::move(dbMongo);
    svc->Redis = std::move(redisClient);
    svc->Port = app.Port;
    svc->JWT = std::move(jwt);
    svc->Conf = std::make_shared<const conf::AppConf>(app);
    svc->Metrics = std::move(metrics);
    return svc;
}

std::shared_ptr<Service> NewHttpService(const conf::AppConf& app, std::shared_ptr<db::MongoDB> dbMongo,
                                        std::shared_ptr<comm::RedisClient> redisClient) {
    ServiceOptions options;
    options.engine = http::OptionsFromConf(app.Http);
    auto svc = NewServiceCore(app, std::move(dbMongo), std::move(redisClient), std::move(options));
    gApiService.store(svc.get());
    RegRouters(*svc);
    return svc;
}

const Service* ApiService() { return gApiService.load(); }

ApiRouter Service::NewApiRouter(std::string_view path) { return ApiRouter(Engine->Group(path), this); }

void Service::Run() { Engine->Run(Port); }

void RegRouters(Service& svc) {
    ApiRouter root = svc.NewApiRouter("/");
    root.Use(Logger());
    // Route groups, in this order.
    Category(root);
    Article(root);
    Banner(root);
    // Upload(root);
    Report(root);
    root.GET("/printr", Printr);
    // The bulk rewrites change every record: an editor's call unless re-opened.
    root.GETJWTUnless(svc.Conf->Access.OpenMaintenance, "/sync", SyncType);
    root.GETJWTUnless(svc.Conf->Access.OpenMaintenance, "/syncStatic", SyncStaticAddr);
}

}  // namespace wren::api
