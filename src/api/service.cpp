/*
 * Assembles the HTTP side in stages: NewHttpService turns the configuration into engine options,
 * NewServiceCore builds the engine and the Service record around them, and RegRouters mounts the
 * handlers last. The Service is the state the stages share, so each step fills in fields that
 * later steps read, such as Metrics before the cache and the search that register their series
 * there. Metric callbacks hold shared pointers to the cache and the feed, which therefore live as
 * long as the registry does. UseFeed attaches the change feed to a Service that is already built.
 * Optional parts stay null when they are switched off or their backing store is absent.
 */
#include "api/service.hpp"

#include <stdexcept>

#include "api/article.hpp"
#include "api/banner.hpp"
#include "api/category.hpp"
#include "api/media.hpp"
#include "api/printr.hpp"
#include "api/report.hpp"

#include <atomic>

#include "api/cached_reads.hpp"
#include "api/pipeline.hpp"
#include "api/router.hpp"
#include "api/site_search.hpp"
#include "api/upload.hpp"
#include "api/workflow.hpp"
#include "db/feed/feed.hpp"

namespace wren::api {
namespace {

// Does not own the service: whoever holds the shared_ptr returned by NewHttpService must keep it
// alive while ApiService() is in use.
std::atomic<const Service*> gApiService{nullptr};

// Builds the cache and registers its series in one go, so a null result also means that no
// wren_cache_ series appear in the metrics.
std::shared_ptr<ReadCache> newReadCache(const conf::CacheConf& c, std::shared_ptr<comm::RedisClient> redis,
                                        http::Metrics& metrics) {
    if (!redis) return nullptr;  // no Redis to hold the content version: no cache
    // Negative settings are raised to 0 before the cast; without that, a MaxBytes of -1 would turn
    // into the largest size_t and lift the limit instead of closing it.
    auto cache = std::make_shared<ReadCache>(static_cast<size_t>(std::max<int64_t>(c.MaxBytes, 0)),
                                             std::chrono::seconds(std::max<int64_t>(c.TtlSecond, 0)), std::move(redis));
    // The inner callback copies the cache pointer as well as taking a reference to the counter:
    // the counter is a member of the cache, so the copy is what keeps that reference valid after
    // this function returns. Relaxed loads are enough, as a scrape needs no ordering with other
    // data.
    auto counter = [&](const char* name, const char* help, const std::atomic<uint64_t>& n) {
        metrics.AddCounter(name, help, [cache, &n] { return static_cast<double>(n.load(std::memory_order_relaxed)); });
    };
    counter("wren_cache_hits_total", "Content reads answered from the answer cache.", cache->hits);
    counter("wren_cache_misses_total", "Content reads answered by the database and kept when successful.",
            cache->misses);
    counter("wren_cache_shared_total",
            "Content reads answered by the database read of an identical miss under way, instead of their own.",
            cache->shared);
    counter("wren_cache_bypasses_total", "Content reads sent to the database because Redis did not answer in time.",
            cache->bypasses);
    metrics.AddCounter("wren_cache_evictions_total", "Answers dropped to keep the cache within cache.maxBytes.",
                       [cache] { return static_cast<double>(cache->store.Evictions()); });
    metrics.AddGauge("wren_cache_bytes", "Bytes held by the answer cache.",
                     [cache] { return static_cast<double>(cache->store.Bytes()); });
    metrics.AddGauge("wren_cache_version_refused",
                     "1 while Redis refuses to store the content version (full): every content read goes to the "
                     "database.",
                     [cache] { return cache->version.Refused() ? 1.0 : 0.0; });
    metrics.AddCounter("wren_cache_redis_round_trips_total", "Commands sent to Redis for the content version.",
                       [cache] { return static_cast<double>(cache->version.RoundTrips()); });
    return cache;
}

}  // namespace

// The shared pointers are moved into the record along the way, so code after those moves must go
// through svc->Mongo, svc->Redis and svc->Metrics; the parameters and the local are null by then.
// This is also why Suspends() is asked on dbMongo before the engine is built and on svc->Mongo
// near the end.
std::shared_ptr<Service> NewServiceCore(const conf::AppConf& app, std::shared_ptr<db::MongoDB> dbMongo,
                                        std::shared_ptr<comm::RedisClient> redisClient, ServiceOptions options) {
    // The registry of the metrics stage, and of the operations routes that read it.
    auto metrics = std::make_shared<http::Metrics>();
    // Handlers run in fibers of the I/O threads when the database calls suspend them, on
    // the worker pool when they block (without a database, as the options say).
    if (dbMongo) options.engine.fibers = dbMongo->Suspends();
    // The engine-wide stages of the pipeline and the static files (pipeline.cpp).
    std::shared_ptr<http::Engine> engine = NewPipelineEngine(app, std::move(options.engine), "/asset/images",
                                                             std::move(options.imagesDir), metrics,
                                                             std::move(options.filesDir));
    // The token middleware's settings (ends the process on an unusable key).
    auto jwt = NewUitlsJwt(app);

    // Reads a process-wide count through a captureless callback, so nothing has to be kept alive
    // for it.
    metrics->AddCounter("wren_title_search_failures_total",
                        "Title searches whose database read failed (answered as a refused search, logged).",
                        [] { return static_cast<double>(SearchFailures()); });
    auto svc = std::make_shared<Service>();
    svc->Engine = std::move(engine);
    svc->Mongo = std::move(dbMongo);
    svc->Redis = std::move(redisClient);
    svc->Port = app.Port;
    svc->JWT = std::move(jwt);
    // A copy of its own, so the caller's configuration may go away or change after start-up
    // without handlers noticing.
    svc->Conf = std::make_shared<const conf::AppConf>(app);
    svc->Metrics = std::move(metrics);
    // One allowance per process, shared by every open write route.
    if (app.Access.OpenWritesPerMinute > 0)
        svc->OpenWrites = std::make_shared<http::RateLimiter>(app.Access.OpenWritesPerMinute);
    // Cache stays null here too when caching is enabled but there is no Redis client.
    if (app.Cache.Enabled) svc->Cache = newReadCache(app.Cache, svc->Redis, *svc->Metrics);
    // Registered just for a database whose calls suspend, since the series counts the connections
    // of the I/O threads' clients.
    if (svc->Mongo && svc->Mongo->Suspends())
        svc->Metrics->AddCounter("wren_db_connects_total",
                                 "Connections to the database begun by the I/O threads' clients.",
                                 [] { return static_cast<double>(db::DatabaseConnects()); });
    return svc;
}

// Order matters: the proxies and folders go into the options before the engine takes them, the
// search needs the Mongo and Metrics fields of the finished core, and the routes come last, when
// the record they are given is filled in.
std::shared_ptr<Service> NewHttpService(const conf::AppConf& app, std::shared_ptr<db::MongoDB> dbMongo,
                                        std::shared_ptr<comm::RedisClient> redisClient) {
    ServiceOptions options;
    options.engine = http::OptionsFromConf(app.Http);
    auto trusted = http::ProxyList::Parse(app.Http.TrustedProxies);
    // A malformed proxy list stops start-up rather than leaving the service running with a
    // different set of trusted proxies than the one configured.
    if (!trusted) throw std::logic_error(trusted.error().Text());
    options.engine.trustedProxies = std::make_shared<const http::ProxyList>(std::move(*trusted));
    // Images are served from where they are stored.
    options.imagesDir = UploadFolder(app, "images");
    options.filesDir = UploadFolder(app, "files");
    auto svc = NewServiceCore(app, std::move(dbMongo), std::move(redisClient), std::move(options));
    // Null when the search is disabled or there is no database; the /search route is mounted
    // regardless and answers 503 in that case.
    svc->Search = StartSiteSearch(app.Search, svc->Mongo, *svc->Metrics);
    // Stored before the routes are registered, so ApiService() is already set for code that runs
    // during registration.
    gApiService.store(svc.get());
    RegRouters(*svc);
    return svc;
}

// A null feed leaves the service as it was, with no outbox series. The callbacks copy the pointer,
// and the parameter is moved into the record last; moving it earlier would hand null pointers to
// the callbacks made after it.
void UseFeed(Service& svc, std::shared_ptr<feed::Feed> feed) {
    if (!feed) return;
    svc.Metrics->AddGauge("wren_feed_outbox_depth", "Content events in the outbox not yet acknowledged by the stream.",
                          [feed] { return static_cast<double>(feed->Stats().Depth); });
    svc.Metrics->AddGauge("wren_feed_outbox_oldest_seconds",
                          "Age of the oldest content event not yet acknowledged by the stream (0 when none).",
                          [feed] { return feed->Stats().OldestSeconds; });
    svc.Metrics->AddCounter("wren_feed_events_published_total",
                            "Content events this copy had acknowledged by the stream.",
                            [feed] { return static_cast<double>(feed->Stats().Published); });
    svc.Feed = std::move(feed);
}

const Service* ApiService() { return gApiService.load(); }

void Service::Run() { Engine->Run(Port); }

void RegRouters(Service& svc) {
    ApiRouter root(ApiRoutesGroup(svc, "/"), &svc);
    // Route groups, in this order.
    Category(root);
    Article(root);
    Banner(root);
    Upload(root);
    Media(root);
    Report(root);
    Search(root);
    // Drafts, publishing, schedules and preview links of every content resource.
    workflow::Routes(root);
    root.GET("/printr", Printr);
    // The bulk rewrites change every record: an editor's call unless re-opened.
    root.GETJWTUnless(svc.Conf->Access.OpenMaintenance, "/sync", SyncType);
    root.GETJWTUnless(svc.Conf->Access.OpenMaintenance, "/syncStatic", SyncStaticAddr);
}

}  // namespace wren::api
