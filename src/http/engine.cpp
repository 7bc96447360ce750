/*
 * Assembles middleware and routes into flat handler chains at start-up, then picks for each
 * request which chain runs and where. A group starts from a copy of the engine-wide middleware,
 * and Handle joins its list with the route's own handlers before passing the result to AddRoute.
 * Resolve tries the router first, then a form of the path differing in its trailing slash, then
 * the not-found chain. It passes the redirect target to the redirect handler through the Exchange.
 */
#include "http/engine.hpp"

#include <stdexcept>

#include "http/exchange.hpp"
#include "http/middleware.hpp"
#include "http/static_files.hpp"
#include "http/url.hpp"
#include "util/console.hpp"

namespace wren::http {
namespace {

void notFound(Context& c) { c.Write(404, "text/plain", kNotFoundBody); }

// 301 keeps a GET a GET; 307 makes the client repeat other methods with their body.
void redirect(Context& c) {
    // Resolve stores this target before it returns the redirect chain. The query in it is as the
    // client sent it, hence the HTML escaping in the link below.
    const std::string& to = c.X().redirectTo;
    // HEAD is not GET here, so it gets the 307.
    const bool get = c.Method() == "GET";
    c.SetHeader("Location", to);
    if (get)
        c.Write(301, "text/html; charset=utf-8", "<a href=\"" + url::HtmlEscape(to) + "\">Moved Permanently</a>.\n\n");
    else c.Write(307, "", "");
}

}  // namespace

EngineOptions OptionsFromConf(const conf::HttpConf& c) {
    EngineOptions o;
    o.host = c.Host;
    // Zeros pass through: the engine gives the thread counts their defaults.
    o.ioThreads = c.IoThreads;
    o.workers = c.Workers;
    // From here on a zero or negative setting keeps the default already in EngineOptions, except
    // for the minimum body rate.
    if (c.HeaderTimeoutSecond > 0) o.headerTimeout = std::chrono::seconds(c.HeaderTimeoutSecond);
    if (c.MaxHeaderBytes > 0) o.maxHeaderBytes = static_cast<uint64_t>(c.MaxHeaderBytes);
    if (c.MaxBodyBytes > 0) o.maxBodyBytes = static_cast<uint64_t>(c.MaxBodyBytes);
    if (c.MaxJsonBodyBytes > 0) o.maxJsonBodyBytes = static_cast<uint64_t>(c.MaxJsonBodyBytes);
    if (c.BodyIdleTimeoutSecond > 0) o.bodyIdleTimeout = std::chrono::seconds(c.BodyIdleTimeoutSecond);
    // Zero is meaningful here, as it turns the rate check off, so it must not fall back to the
    // default of 512. Negative values become 0 too, since the cast would turn them into huge
    // rates.
    o.minBodyBytesPerSecond = c.MinBodyBytesPerSecond > 0 ? static_cast<uint64_t>(c.MinBodyBytesPerSecond) : 0;
    if (c.MinBodyRateWindowSecond > 0) o.minBodyRateWindow = std::chrono::seconds(c.MinBodyRateWindowSecond);
    return o;
}

std::string Engine::JoinPaths(std::string_view base, std::string_view relative) {
    if (relative.empty()) return std::string(base);
    std::string joined(base);
    joined += '/';
    joined += relative;
    std::string out = url::CleanPath(joined);
    // Puts back a trailing slash the cleaning may have removed, because "/users" and "/users/" are
    // different patterns. The second test keeps a bare "/" from becoming "//".
    if (relative.back() == '/' && out.back() != '/') out += '/';
    return out;
}

RouterGroup RouterGroup::Group(std::string_view relativePath) const {
    // The new group gets copies of the lists, so a later Use on either group does not reach the
    // other.
    return RouterGroup(engine_, Engine::JoinPaths(basePath_, relativePath), handlers_, names_);
}

void RouterGroup::Handle(std::string_view method, std::string_view relativePath, HandlersChain handlers, RouteBody body,
                         bool offload, StageNames names) {
    Route r;
    r.method = std::string(method);
    r.pattern = Engine::JoinPaths(basePath_, relativePath);
    r.chain = handlers_;
    r.stages = names_;
    // Pads or cuts the names to one per handler, so that stages and chain keep matching by index:
    // two handlers with one name give the second an empty name.
    names.resize(handlers.size());
    for (auto& h : handlers) r.chain.push_back(std::move(h));
    r.stages.insert(r.stages.end(), names.begin(), names.end());
    r.offload = offload;
    r.sink = std::move(body.sink);
    r.admit = std::move(body.admit);
    r.maxBodyBytes = body.maxBodyBytes;
    r.blocks = body.blocks;
    engine_->AddRoute(std::move(r));
}

void RouterGroup::Static(std::string_view relativePath, std::string root, std::string_view name) {
    // Only the relative part is built here; Handle puts the group's base path in front, so adding
    // it here would double it.
    const std::string pattern = Engine::JoinPaths(relativePath, "/*filepath");
    HandlerFunc h = StaticFiles(std::move(root));
    // Static files are answered on the I/O thread: local file reads do not wait on a peer.
    Handle("GET", pattern, {h}, false, {name});
    Handle("HEAD", pattern, {h}, false, {name});
}

void Engine::Use(HandlerFunc middleware, std::string_view name) {
    // The check comes before any change, so a refused call leaves both lists and the built chains
    // as they were.
    if (grouped_) {
        throw std::logic_error("engine-wide middleware " + std::string(name.empty() ? "(unnamed)" : name) +
                               " added after the first route group was made");
    }
    middleware_.push_back(std::move(middleware));
    middlewareNames_.push_back(name);
    // The not-found and redirect chains hold copies of the middleware, so they have to be made
    // anew to include this one.
    rebuildEngineChains();
}

RouterGroup Engine::Group(std::string_view path) {
    // Root() goes through here as well, so it also closes the engine-wide list.
    grouped_ = true;
    return RouterGroup(this, JoinPaths("/", path), middleware_, middlewareNames_);
}

// Starts from the full middleware list each time so that the answering handler stays last. Resolve
// hands out pointers to these two chains, so they must not be rebuilt while requests run.
void Engine::rebuildEngineChains() {
    notFound_ = middleware_;
    notFound_.push_back(notFound);
    redirect_ = middleware_;
    redirect_.push_back(redirect);
}

void Engine::AddRoute(Route route) {
    if (options_.verbose)
        console::Printf("[WREN-debug] {:<6} {:<25} --> {} handlers\n", route.method, route.pattern, route.chain.size());
    router_.Add(std::move(route));
}

Engine::Dispatch Engine::Resolve(Context& c) const {
    Exchange& x = c.X();
    Params& params = c.MutableParams();
    // The Context is reused between requests, so parameters of the previous one have to go before
    // the router adds new ones.
    params.clear();
    if (const auto* r = router_.Find(c.Method(), x.path, params)) {
        c.SetRoutePattern(r->pattern);
        // Routes that are not offloaded stay inline whatever else is set. Among the rest, a
        // blocking route takes the pool even with fibers on, and a non-blocking one takes a fiber
        // only if fibers are on.
        const Runs runs = !r->offload ? Runs::inline_ : (r->blocks || !options_.fibers) ? Runs::pool : Runs::fiber;
        return {&r->chain, runs, r};
    }
    // Clears the pattern left by the previous request, which would otherwise seem to have matched
    // this one.
    c.SetRoutePattern({});
    std::string variant;
    // CONNECT names a host and port rather than a path, so a slash redirect makes no sense for it.
    if (c.Method() != "CONNECT" && router_.HasSlashVariant(c.Method(), x.path, &variant)) {
        // The registered form, escaped again, with the query kept.
        std::string to = url::EscapePath(variant);
        // The raw query is appended as sent, since escaping it again would alter it: "/a/" with
        // "x=1" becomes "/a/?x=1".
        if (!x.rawQuery.empty()) {
            to += '?';
            to += x.rawQuery;
        }
        x.redirectTo = std::move(to);
        return {&redirect_, Runs::inline_, nullptr};
    }
    return {&notFound_, Runs::inline_, nullptr};
}

std::unique_ptr<Engine> NewDefaultEngine(EngineOptions options) {
    auto e = std::make_unique<Engine>(std::move(options));
    // Chains run in the order of Use, so the access log is entered before recovery, and anything
    // it does after Next comes once recovery and the handlers have returned.
    e->Use(AccessLog(), "access log");
    e->Use(Recovery(), "recovery");
    return e;
}

}  // namespace wren::http
