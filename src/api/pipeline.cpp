#include "api/pipeline.hpp"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

#include "api/cached_reads.hpp"
#include "api/conditional.hpp"
#include "api/idempotency.hpp"
#include "api/revisions.hpp"
#include "api/service.hpp"
#include "api/surrogate.hpp"
#include "api/upload.hpp"
#include "http/cookie_session.hpp"
#include "http/metrics.hpp"
#include "http/middleware.hpp"
#include "util/console.hpp"
#include "util/crypto.hpp"

namespace wren::api {
namespace {

// Where a stage is installed.
enum class Reach {
    Operations,     // the operators' routes (operations.cpp), made with only the stages above this one
    Engine,         // engine-wide: every answer, not-found and redirect answers included
    StaticFiles,    // the static-file routes, made with only the engine stages above this one
    ConsoleFiles,   // the editor's console's files: the static files' stages, then this one
    DownloadFiles,  // the uploaded files (not images): the static files' stages, then this one
    ImageFiles,     // the uploaded images' files: the static files' stages, then this one
    ApiRoutes,      // the group of the API routes
    TokenRoutes,    // each API route behind a token
    OpenWrites,     // each API route that changes content without a token
    Writes,         // each API route that changes content
    Reads,          // each API GET route that changes nothing
    EachRoute,      // each API route
};

// What the stages are made from; the per-route stages get `route` too.
struct StageInput {
    const conf::AppConf& app;
    const Service* svc = nullptr;
    const RouteSpec* route = nullptr;
    std::shared_ptr<http::Metrics> metrics = nullptr;
};

struct Stage {
    std::string_view Name;
    Reach Where;
    http::HandlerFunc (*Make)(const StageInput& in);  // null for the static files (made by the engine)
    std::string_view Why;
};

constexpr size_t kSessionKeyBytes = 14;

http::HandlerFunc sessions(const StageInput& in) {
    std::string key = in.app.Http.SessionKey;
    if (key.empty()) {
        // Sessions then last only as long as the process: say so, never show a key.
        console::Println("session key is not set (Http.SessionKey): using a random key for this process");
        key = crypto::RandomBytes(kSessionKeyBytes);
    }
    return http::Sessions(std::make_shared<const http::CookieStore>("dcsession", std::move(key)));
}

http::HandlerFunc cors(const StageInput&) {
    http::CorsConfig c;
    c.allowMethods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
    c.allowHeaders = {"Origin", "Content-Length", "Content-Type", "authorization"};
    c.maxAgeSeconds = 12 * 3600;
    return http::Cors(c);
}

// The console's page runs only its own files: no inline script or style, no framing.
// Its file names carry no version, so a browser asks again each time (a 304 while unchanged).
constexpr std::string_view kConsolePolicy = "default-src 'self'; frame-ancestors 'none'";

http::HandlerFunc consoleHeaders(const StageInput&) {
    return [](http::Context& c) {
        c.SetHeader("Content-Security-Policy", kConsolePolicy);
        c.SetHeader("X-Content-Type-Options", "nosniff");
        c.SetHeader("Cache-Control", "no-cache");
    };
}

// Anyone with an upload right may store any bytes in files/: a browser saves them instead of
// showing them as a page of this site's origin, and never guesses a type that would run.
http::HandlerFunc downloadHeaders(const StageInput&) {
    return [](http::Context& c) {
        c.SetHeader("Content-Disposition", "attachment");
        c.SetHeader("X-Content-Type-Options", "nosniff");
    };
}

bool underConsole(std::string_view path) {
    return path.starts_with(kConsolePath) && (path.size() == kConsolePath.size() || path[kConsolePath.size()] == '/');
}

// The answers for the console's addresses that its route does not make (the redirect of
// its bare path, a wrong method's 404, a preflight) are its page's too.
http::HandlerFunc consoleAnswers(const StageInput& in) {
    if (!in.app.Admin.Enabled) return nullptr;
    return [](http::Context& c) {
        if (!underConsole(c.Path())) return;
        c.SetHeader("Content-Security-Policy", kConsolePolicy);
        c.SetHeader("X-Content-Type-Options", "nosniff");
    };
}

// A derivative's name carries a digest of its bytes, so a cache may keep it for good; an
// original's name may be stored again, so it keeps the plain validators. Only a file that
// was found is marked: a miss must not be kept.
http::HandlerFunc imageCaching(const StageInput&) {
    return [](http::Context& c) {
        c.Next();
        const int status = c.ResponseStatus();
        if ((status == 200 || status == 304 || status == 206) && IsDerivativeName(c.Path()))
            c.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
    };
}

http::HandlerFunc tokenCheck(const StageInput& in) {
    http::HandlerFunc check = in.svc->JWT->MiddleFunc(in.route->scope);
    // A refused token on a write route is part of the audit trail (revisions.hpp).
    if (in.route->write) return RecordRefusals(*in.svc, std::move(check));
    return check;
}

// What the head check of an open write found: how long the client must wait (zero: the
// write was let through, its allowance taken).
constexpr std::string_view kOpenWriteWait = "wren.openWriteWait";

}  // namespace

http::HeadCheck OpenWriteHeadCheck(const Service& svc, uint64_t bodyLimit) {
    std::shared_ptr<http::RateLimiter> limiter = svc.OpenWrites;
    if (!limiter) return nullptr;
    return [limiter = std::move(limiter), bodyLimit](http::Context& c) {
        if (bodyLimit > 0) {
            uint64_t declared = 0;
            const std::string_view text = c.Header("Content-Length");
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
            if (ec == std::errc() && end == text.data() + text.size() && declared > bodyLimit) return true;
        }
        const auto wait = limiter->Take(c.ClientAddress(), http::RateLimiter::Clock::now());
        c.Set(std::string(kOpenWriteWait), wait);
        return wait == http::RateLimiter::Clock::duration::zero();
    };
}

namespace {

// Refused writes are not counted, so a client that waits as told gets through. The head
// check took the allowance already where it ran.
http::HandlerFunc openWriteLimit(const StageInput& in) {
    std::shared_ptr<http::RateLimiter> limiter = in.svc->OpenWrites;
    if (!limiter) return nullptr;  // turned off
    return [limiter = std::move(limiter)](http::Context& c) {
        const auto* fromHead = c.GetAs<http::RateLimiter::Clock::duration>(kOpenWriteWait);
        const auto wait = fromHead ? *fromHead : limiter->Take(c.ClientAddress(), http::RateLimiter::Clock::now());
        if (wait == http::RateLimiter::Clock::duration::zero()) return;
        c.SetHeader("Retry-After", std::to_string(http::RetryAfterSeconds(wait)));
        WriteResult(c, 429, NewFailResultWithCode("请求过于频繁，请稍后再试", 429));
        c.Abort();
    };
}

http::HandlerFunc contentVersion(const StageInput& in) {
    if (!in.svc->Cache) return nullptr;  // the cache is off
    return ContentWrites(in.svc->Cache);
}

http::HandlerFunc answerCache(const StageInput& in) {
    if (!in.svc->Cache || !in.route->content) return nullptr;
    return CachedReads(in.svc->Cache);
}

http::HandlerFunc surrogateKeys(const StageInput& in) {
    const conf::CdnConf& cdn = in.app.Cdn;
    if (!in.route->content || (!cdn.SurrogateKeys && cdn.SharedMaxAgeSecond <= 0)) return nullptr;  // off
    return SurrogateHeaders(cdn.SharedMaxAgeSecond);
}

http::HandlerFunc idempotencyKeys(const StageInput& in) { return IdempotencyStage(*in.svc, in.route->token); }

http::HandlerFunc wrapper(const StageInput& in) {
    const RouteSpec& r = *in.route;
    if (!r.token) return ResultWrapper(r.handler, *in.svc);
    if (r.keys) return ResultJWTWrapperKey(r.handler, *in.svc, *r.keys);
    return ResultJWTWrapper(r.handler, *in.svc);
}

constexpr Stage kPipeline[] = {
    {kOperationsStage, Reach::Operations, nullptr,
     "first, outside every stage: probes and scrapes are not logged, counted, given a session or CORS"},
    {"access log", Reach::Engine, [](const StageInput&) { return http::AccessLog(); },
     "first: its latency and status cover every later stage, a recovered fault included"},
    {"recovery", Reach::Engine, [](const StageInput&) { return http::Recovery(); },
     "a fault in any later stage still gets an answer and a report"},
    {"metrics", Reach::Engine, [](const StageInput& in) { return http::Metrics::Middleware(in.metrics); },
     "after recovery, so a fault counts as the 500 it answers; before the static files, CORS and the token check, "
     "so images, preflights, not-found answers and refused tokens count too"},
    {"session", Reach::Engine, sessions, "every request, images included, gets its session handle"},
    {"static files", Reach::StaticFiles, nullptr,
     "before CORS and the request logger: public images need neither, and they are the most frequent requests"},
    {"console headers", Reach::ConsoleFiles, consoleHeaders,
     "on the console's files only, right before them: its page takes a content policy that the images do not need; "
     "like the images it skips CORS and the token check, since the page sends the token with each API call itself"},
    {"download headers", Reach::DownloadFiles, downloadHeaders,
     "on the uploaded files only, right before them: whatever was uploaded is saved by the browser, never shown as "
     "a page of this origin; like the images it skips CORS and the token check"},
    {"image caching", Reach::ImageFiles, imageCaching,
     "on the uploaded images only, right before them, around the file: it marks a derivative that was found as "
     "kept for good, and nothing else"},
    {"console answers", Reach::Engine, consoleAnswers,
     "after the static files and the console's own files, which do not need it; before CORS, whose preflight "
     "answers end the chain"},
    {"cors", Reach::Engine, cors,
     "before anything that answers for the API: preflights end here, not-found answers get it"},
    // A new stage is one more row, where its reason puts it.
    {"request logger", Reach::ApiRoutes, [](const StageInput&) { return Logger(); },
     "around the token check and the handler, so refused requests are logged too"},
    {"token check", Reach::TokenRoutes, tokenCheck,
     "before the wrapper: a refused token, or one whose scope does not cover the route, never reaches the handler"},
    {kOpenWriteStage, Reach::OpenWrites, openWriteLimit,
     "after the request logger, so refusals are logged; by the peer's address, since forwarding headers are "
     "whatever the client sends; before the wrapper: a refused write never reaches the handler"},
    {"content version", Reach::Writes, contentVersion,
     "after the token check and the open write limit, so a refused write moves nothing; around the idempotency "
     "keys and the wrapper, so the version moves after the write's database work and before its answer is sent"},
    {kIdempotencyStage, Reach::Writes, idempotencyKeys,
     "after the token check, so a key is scoped to the token's identity and a refused token takes no key, and "
     "after the open write limit, so a refused write takes none either; before the wrapper: a repeat is answered "
     "from the kept answer and never reaches the handler"},
    {"surrogate keys", Reach::Reads, surrogateKeys,
     "around the conditional get, so it names the answer the client gets and replaces its no-cache with s-maxage "
     "for shared caches; only with cdn.surrogateKeys or cdn.sharedMaxAgeSecond, since it changes the answers' heads"},
    {kConditionalStage, Reach::Reads, [](const StageInput&) { return ConditionalGets(); },
     "around the wrapper, so it tags the bytes the client gets, a failure envelope included, and a 304 "
     "replaces the finished answer"},
    {"answer cache", Reach::Reads, answerCache,
     "inside the conditional get, which then compares a kept answer's tag without hashing it again (a match costs "
     "no database work); right before the wrapper, so a hit never reaches the handler"},
    {"wrapper", Reach::EachRoute, wrapper, "last: calls the handler and turns its value or error into the envelope"},
};

}  // namespace

std::shared_ptr<http::Engine> NewPipelineEngine(const conf::AppConf& app, http::EngineOptions options,
                                                std::string_view staticPath, std::string staticRoot,
                                                std::shared_ptr<http::Metrics> metrics, std::string filesRoot) {
    if (app.Admin.Enabled) {
        options.refusalHeaders.push_back(
            {std::string(kConsolePath),
             fmt::format("Content-Security-Policy: {}\r\nX-Content-Type-Options: nosniff\r\n", kConsolePolicy)});
    }
    auto engine = std::make_shared<http::Engine>(std::move(options));
    const StageInput in{app, nullptr, nullptr, std::move(metrics)};
    http::HandlersChain beforeStatic;
    http::StageNames beforeStaticNames;
    bool staticMade = false;
    http::HandlerFunc consoleStage, downloadStage, imageStage;
    std::string_view consoleStageName, downloadStageName, imageStageName;
    for (const Stage& s : kPipeline) {
        if (s.Where == Reach::Operations) {
            if (&s != &kPipeline[0]) throw std::logic_error("the operations routes take no stage: they come first");
        } else if (s.Where == Reach::StaticFiles) {
            staticMade = true;
        } else if (s.Where == Reach::ConsoleFiles) {
            if (!staticMade) throw std::logic_error("the console's files come after the static files");
            consoleStage = s.Make(in);
            consoleStageName = s.Name;
        } else if (s.Where == Reach::DownloadFiles) {
            if (!staticMade) throw std::logic_error("the uploaded files come after the static files");
            downloadStage = s.Make(in);
            downloadStageName = s.Name;
        } else if (s.Where == Reach::ImageFiles) {
            if (!staticMade) throw std::logic_error("the images' stage comes after the static files");
            imageStage = s.Make(in);
            imageStageName = s.Name;
        } else if (s.Where == Reach::Engine) {
            http::HandlerFunc h = s.Make(in);
            if (!h) continue;  // a setting turned the stage off
            if (!staticMade) {
                beforeStatic.push_back(h);
                beforeStaticNames.push_back(s.Name);
            }
            engine->Use(std::move(h), s.Name);
        }
    }
    // The console's files: the same stages, then its own.
    if (app.Admin.Enabled) {
        http::HandlersChain chain = beforeStatic;
        http::StageNames names = beforeStaticNames;
        chain.push_back(std::move(consoleStage));
        names.push_back(consoleStageName);
        http::RouterGroup(engine.get(), "/", std::move(chain), std::move(names))
            .Static(kConsolePath, app.Admin.Dir, "static files");
    }
    {
        http::HandlersChain chain = beforeStatic;
        http::StageNames names = beforeStaticNames;
        chain.push_back(std::move(downloadStage));
        names.push_back(downloadStageName);
        http::RouterGroup(engine.get(), "/", std::move(chain), std::move(names))
            .Static(kFilesPath, std::move(filesRoot), "static files");
    }
    // Static files get the engine stages declared before them only, so they are not a
    // group of the engine (which would take every engine stage), then their own.
    beforeStatic.push_back(std::move(imageStage));
    beforeStaticNames.push_back(imageStageName);
    http::RouterGroup(engine.get(), "/", std::move(beforeStatic), std::move(beforeStaticNames))
        .Static(staticPath, std::move(staticRoot), "static files");
    return engine;
}

http::RouterGroup ApiRoutesGroup(Service& svc, std::string_view path) {
    http::RouterGroup group = svc.Engine->Group(path);
    const StageInput in{*svc.Conf, &svc};
    for (const Stage& s : kPipeline) {
        if (s.Where == Reach::ApiRoutes) group.Use(s.Make(in), s.Name);
    }
    return group;
}

http::HandlersChain RouteStages(const Service& svc, RouteSpec spec, http::StageNames& names) {
    const StageInput in{*svc.Conf, &svc, &spec};
    http::HandlersChain chain;
    for (const Stage& s : kPipeline) {
        if (s.Where != Reach::TokenRoutes && s.Where != Reach::OpenWrites && s.Where != Reach::Writes &&
            s.Where != Reach::Reads && s.Where != Reach::EachRoute)
            continue;
        if (s.Where == Reach::TokenRoutes && !spec.token) continue;
        if (s.Where == Reach::OpenWrites && (spec.token || !spec.write)) continue;
        if (s.Where == Reach::Writes && !spec.write) continue;
        if (s.Where == Reach::Reads && !spec.read) continue;
        http::HandlerFunc h = s.Make(in);
        if (!h) continue;  // a setting turned the stage off
        chain.push_back(std::move(h));
        names.push_back(s.Name);
    }
    return chain;
}

}  // namespace wren::api
