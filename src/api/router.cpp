#include "api/router.hpp"

#include "api/pipeline.hpp"
#include "api/route_scopes.hpp"
#include "api/service.hpp"
#include "http/middleware.hpp"
#include "http/url.hpp"
#include "util/console.hpp"

namespace wren::api {
namespace {

// The scope a token route needs, noted for the API description. A route the table does not
// name is reached only by tokens without a scope claim: say so at start.
std::string scopeOf(Service& svc, std::string_view method, const http::RouterGroup& group, std::string_view path) {
    const std::string full = http::Engine::JoinPaths(group.BasePath(), path);
    const std::string_view scope = ScopeOf(method, full);
    if (scope.empty())
        console::Println("route", method, full,
                         "has no scope in the table of scopes: only tokens without a scope claim reach it");
    svc.TokenRoutes[std::string(method) + " " + full] = std::string(scope);
    return std::string(scope);
}

constexpr uint64_t kOpenBodyBytes = 64 << 10;

uint64_t openBodyLimit(const conf::HttpConf& c) {
    return c.MaxOpenBodyBytes > 0 ? static_cast<uint64_t>(c.MaxOpenBodyBytes) : kOpenBodyBytes;
}

}  // namespace

// Token routes check the token from the head, so a refused request's body is never kept.
// A body sent without a token is anyone's: it gets the small open limit, uploads included.
void ApiRouter::add(std::string_view method, std::string_view path, RouteSpec spec) {
    http::RouteBody body{.sink = std::move(spec.sink), .blocks = spec.blocks};
    if (spec.token) {
        spec.scope = scopeOf(*svc_, method, group_, path);
        body.admit = svc_->JWT->HeadCheck(spec.scope);
    } else {
        if (method != "GET") body.maxBodyBytes = openBodyLimit(svc_->Conf->Http);
        if (spec.write) body.admit = OpenWriteHeadCheck(*svc_, body.maxBodyBytes);
    }
    spec.read = method == "GET" && !spec.write;
    http::StageNames names;
    http::HandlersChain chain = RouteStages(*svc_, std::move(spec), names);
    group_.Handle(method, path, std::move(chain), std::move(body), true, std::move(names));
}

void ApiRouter::GET(std::string_view path, Handler h) { add("GET", path, {std::move(h)}); }

void ApiRouter::GETContent(std::string_view path, Handler h) {
    add("GET", path, {.handler = std::move(h), .content = true});
}

void ApiRouter::GETOnPool(std::string_view path, Handler h) {
    add("GET", path, {.handler = std::move(h), .blocks = true});
}

void ApiRouter::POST(std::string_view path, Handler h) { add("POST", path, {.handler = std::move(h), .write = true}); }

void ApiRouter::POST(std::string_view path, Handler h, http::BodySinkFactory sink, bool blocks) {
    add("POST", path, {.handler = std::move(h), .sink = std::move(sink), .write = true, .blocks = blocks});
}

void ApiRouter::GETJWT(std::string_view path, Handler h) { add("GET", path, {std::move(h), true}); }

void ApiRouter::POSTJWT(std::string_view path, Handler h) {
    add("POST", path, {.handler = std::move(h), .token = true, .write = true});
}

void ApiRouter::POSTJWT(std::string_view path, Handler h, http::BodySinkFactory sink, bool blocks) {
    add("POST", path,
        {.handler = std::move(h), .token = true, .sink = std::move(sink), .write = true, .blocks = blocks});
}

void ApiRouter::DeleteJWT(std::string_view path, Handler h) {
    add("DELETE", path, {.handler = std::move(h), .token = true, .write = true});
}

void ApiRouter::GETJWTKEY(std::string_view path, Handler h, std::vector<std::string> keys) {
    add("GET", path, {std::move(h), true, std::move(keys)});
}

void ApiRouter::POSTJWTKEY(std::string_view path, Handler h, std::vector<std::string> keys) {
    add("POST", path, {.handler = std::move(h), .token = true, .keys = std::move(keys), .write = true});
}

// A route closed unless re-opened changes content (that is why it is closed), whatever its method.
void ApiRouter::GETJWTUnless(bool open, std::string_view path, Handler h) {
    add("GET", path, {.handler = std::move(h), .token = !open, .write = true});
}

void ApiRouter::POSTJWTUnless(bool open, std::string_view path, Handler h) {
    open ? POST(path, std::move(h)) : POSTJWT(path, std::move(h));
}

http::HandlerFunc Logger() {
    return [](http::Context& c) {
        c.Next();
        std::string path;
        http::url::AppendLogSafe(path, c.Path());
        // With the access line, in the I/O thread's batch.
        http::WriteLogLines(fmt::format(" =>{:>15}=> {}\n", c.ClientIP(), path));
    };
}

}  // namespace wren::api
