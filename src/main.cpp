// The process entry: reads the command line, then builds the service's components in their
// fixed order, each exactly once. A component that cannot be built ends start-up.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "api/operations.hpp"
#include "api/schedule_runner.hpp"
#include "api/service.hpp"
#include "bus/nats.hpp"
#include "comm/nats.hpp"
#include "comm/signals.hpp"
#include "conf/app.hpp"
#include "conf/check.hpp"
#include "conf/cmdline.hpp"
#include "db/db.hpp"
#include "db/feed/feed.hpp"
#include "db/redis.hpp"
#include "http/metrics.hpp"
#include "log/log.hpp"
#include "migrate/check.hpp"
#include "migrate/force.hpp"
#include "migrate/migrate.hpp"
#include "relay/purge.hpp"
#include "relay/webhooks.hpp"
#include "util/build_info.hpp"
#include "util/console.hpp"
#include "util/exit.hpp"
#include "util/stacktrace.hpp"

namespace {

using namespace wren;

// Ends start-up before anything serves: the error and a stack dump on standard error, exit
// status 2. Nothing already built is closed.
[[noreturn]] void endStartup(const Error& err) {
    console::WriteErr(fmt::format("{}\n\n{}", err.Text(), stacktrace::Current()));
    std::exit(2);
}

Error buildFailure(std::string_view component, Error cause) {
    return Error::Wrap(fmt::format("building {}", component), std::move(cause));
}

// The component a constructor gives, or the end of start-up with the constructor's error.
template <class T>
T built(std::string_view component, Result<T> made) {
    if (!made) endStartup(buildFailure(component, std::move(made.error())));
    return std::move(*made);
}

// The options, or the end of the process for -h (status 0) and for a bad command line (status 2).
conf::CommandLine commandLine(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = conf::ParseCommandLine(args);
    switch (parsed.outcome) {
        case conf::ParsedCommandLine::Outcome::Run: break;
        case conf::ParsedCommandLine::Outcome::Help: console::WriteErr(conf::CommandLineUsage()); std::exit(0);
        case conf::ParsedCommandLine::Outcome::Version: console::WriteOut(build::VersionLine("wren")); std::exit(0);
        case conf::ParsedCommandLine::Outcome::Invalid:
            console::WriteErr(parsed.message + "\n" + conf::CommandLineUsage());
            std::exit(2);
    }
    return std::move(parsed.values);
}

// -check: what the file and the environment hold wrong, found without connecting anywhere,
// one line each; status 2 when any is a problem, so the unit's ExecStartPre fails the start.
[[noreturn]] void checkAndExit(const std::string& confFile) {
    auto findings = conf::CheckConfiguration(confFile, conf::ProcessEnv);
    for (auto& line : migrate::CheckMigrations(conf::ProcessEnv("MONGO_MIGRATIONS")))
        findings.push_back({conf::Finding::Severity::Problem, std::move(line)});
    size_t problems = 0;
    for (const auto& f : findings) {
        const bool isProblem = f.severity == conf::Finding::Severity::Problem;
        problems += isProblem ? 1 : 0;
        console::WriteOut(fmt::format("{}: {}\n", isProblem ? "problem" : "warning", f.text));
    }
    if (problems == 0) {
        console::WriteOut(fmt::format("configuration {}: fine\n", confFile));
    } else {
        console::WriteOut(
            fmt::format("configuration {}: {} problem{}\n", confFile, problems, problems == 1 ? "" : "s"));
    }
    console::Flush();
    std::exit(problems == 0 ? 0 : 2);
}

// The HTTP side; a broken route table or middleware order (thrown while routes are
// registered) ends start-up like any other component that cannot be built.
std::shared_ptr<api::Service> httpService(const conf::AppConf& app, std::shared_ptr<db::MongoDB> mongo,
                                          std::shared_ptr<comm::RedisClient> redis) {
    try {
        return api::NewHttpService(app, std::move(mongo), std::move(redis));
    } catch (const std::logic_error& e) {
        endStartup(buildFailure("HTTP service", Error(e.what())));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before this runs: the start-up logger writes to standard output from its first use,
    // and the random source of upload names has seeded itself from the clock (api/upload.cpp).
    const conf::CommandLine cmd = commandLine(argc, argv);
    if (cmd.check) checkAndExit(cmd.confFile);
    if (cmd.migrateForce) {
        auto forced = migrate::ForceVersion(*cmd.migrateForce);
        if (!forced) console::WriteErr(forced.error().Text() + "\n");
        console::Flush();
        std::exit(forced ? 0 : 2);
    }

    // The migrations named in MONGO_MIGRATIONS, before any configuration is read.
    auto migrated = migrate::AppMongoMiration();
    if (!migrated) endStartup(migrated.error());
    const std::shared_ptr<migrate::SchemaWatch> schema = std::move(*migrated);

    // The configuration; from here on records go to the configured log file.
    auto conf = conf::NewAppConf(cmd.confFile);
    if (!conf) {
        const Error err = buildFailure("AppConf", std::move(conf.error()));
        log::Errorf("the wren service start fail {}", err.Detailed());
        // What the operator must fix is in the file, not in our stack: the error alone.
        console::WriteErr(err.Text() + "\n");
        std::exit(2);
    }
    const conf::AppConf& appConf = **conf;

    auto bus = built("NatsBus", bus::NewNatsBus(appConf));
    auto mongo = std::make_shared<db::MongoDB>(built("MongoDB", db::NewConfigMongoDB(*bus, appConf)));
    auto redis = built("Redis client", db::NewConfigRedisClient(*bus, appConf));
    auto service = httpService(appConf, mongo, redis);
    // The change feed: its stream at start, its publisher on this copy.
    std::shared_ptr<relay::PurgeConsumer> purges;
    std::shared_ptr<relay::Webhooks> webhooks;
    if (appConf.Feed.Enabled) {
        auto feed = std::make_shared<feed::Feed>(mongo, bus, appConf.Feed, appConf.Nats.StreamReplicas);
        if (Status st = feed->Start(); !st) console::Println("[WREN] change feed:", st.error().Text());
        api::UseFeed(*service, std::move(feed));
        // The shared cache in front learns of each change from the feed, through any copy.
        if (!appConf.Cdn.PurgeUrl.empty()) {
            purges = std::make_shared<relay::PurgeConsumer>(bus, appConf.Feed, appConf.Cdn);
            purges->Start();
            service->Metrics->AddCounter("wren_cdn_purges_total",
                                         "Content events this copy purged from the shared cache.",
                                         [purges] { return static_cast<double>(purges->Purged()); });
        }
        // Signed deliveries to the endpoints of webhooks.file; a file that does not load ends start-up.
        if (!appConf.Webhooks.File.empty()) {
            auto endpoints = built("webhooks", relay::LoadEndpoints(appConf.Webhooks.File));
            webhooks = std::make_shared<relay::Webhooks>(bus, appConf.Feed, appConf.Webhooks,
                                                         appConf.Nats.StreamReplicas, std::move(endpoints));
            if (Status st = webhooks->Start(); !st) console::Println("[WREN] webhooks:", st.error().Text());
            auto counter = [&](const char* name, const char* help, uint64_t (relay::Webhooks::*n)() const) {
                service->Metrics->AddCounter(name, help,
                                             [webhooks, n] { return static_cast<double>(((*webhooks).*n)()); });
            };
            counter("wren_webhook_deliveries_total", "Webhook deliveries an endpoint accepted (2xx).",
                    &relay::Webhooks::Delivered);
            counter("wren_webhook_failures_total", "Webhook deliveries that failed and were tried again or given up.",
                    &relay::Webhooks::Failed);
            counter("wren_webhook_dead_letters_total", "Events put on the dead-letter stream after the retry time.",
                    &relay::Webhooks::Dead);
        }
    }
    // The editorial workflow's schedules, applied by whichever copy holds their lease; after
    // the feed, since each flip is a content write.
    const std::shared_ptr<api::ScheduleRunner> scheduler = api::StartScheduler(*service,
                                                                               api::WorkflowSchedules(*service));
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    std::vector<api::ReadinessCheck> own;
    // A half-migrated or older schema is this copy's own reason not to serve.
    if (schema) own.push_back({"migrations", [schema] { return schema->Check(); }});
    api::RegOperations(*service, {.busConnected = [bus] { return bus->Connected(); },
                                  .busReconnections = [bus] { return static_cast<double>(bus->Reconnections()); },
                                  .stopping = [stopping] { return stopping->load(); },
                                  .more = std::move(own)});

    // On SIGINT or SIGTERM /readyz answers 503 at once; for http.drainSecond the server
    // still serves, so a balancer polling readiness moves traffic away first. Then no new
    // connection is taken, and requests in progress have the second before the process
    // ends to finish their answers (http.stopGraceSecond). This runs on the signal task,
    // before the bus's action.
    const int64_t grace = appConf.Http.StopGraceSecond > 0 ? std::min<int64_t>(appConf.Http.StopGraceSecond, 86400) : 1;
    comm::SetTerminationGrace(std::chrono::seconds(grace));
    const comm::TerminationWatch drain(
        [engine = service->Engine, stopping, scheduler, drainFor = appConf.Http.DrainSecond, grace] {
            stopping->store(true);
            // No flip begins once the stop has: the lease goes to another copy at its next look.
            if (scheduler) api::StopScheduler(*scheduler);
            if (drainFor > 0) {
                console::Println(fmt::format("[WREN] stopping: not ready; serving for {} s more", drainFor));
                std::this_thread::sleep_for(std::chrono::seconds(drainFor));
            }
            console::Println(
                grace == 1 ? std::string("[WREN] stopping: no new connections; requests in progress have one second")
                           : fmt::format("[WREN] stopping: no new connections; requests in progress have {} s", grace));
            engine->Drain();
        });

    // The bus run loop keeps the connection and ends the process on SIGINT or SIGTERM. Serving
    // waits until it watches those signals, so a signal sent once the port accepts always
    // takes the one-second exit.
    std::promise<void> watching;
    std::thread([bus, &watching] { bus->Run([&watching] { watching.set_value(); }); }).detach();
    watching.get_future().wait();
    // Serves until the server stops (a listen failure), which ends the process with status 0.
    service->Run();
    // Nothing is closed at exit: the bus and the driver's threads still run, so no static
    // destructor may pull their state away from under them.
    console::Flush();
    process::ExitNow(0);
}
