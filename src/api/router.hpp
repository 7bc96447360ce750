#pragma once
// Route registration: a route group paired with the Service. The method decides the
// wrapping: plain, behind the token middleware, or with permission keys too. POST and
// DELETE routes, and routes re-opened by a setting, change content: without a token they
// take the open write limit per client, and the bodies of those other than GET the open
// body limit (http.maxOpenBodyBytes).
#include <string>
#include <string_view>
#include <vector>

#include "api/controller.hpp"
#include "http/engine.hpp"

namespace wren::api {

struct Service;
struct RouteSpec;

class ApiRouter {
public:
    ApiRouter(http::RouterGroup group, Service* svc) : group_(std::move(group)), svc_(svc) {}

    void GET(std::string_view path, Handler httpHandler);
    // A read of stored content (list, detail, search), which the answer cache may serve.
    void GETContent(std::string_view path, Handler httpHandler);
    // A read that waits on the disk, so it runs on the worker pool.
    void GETOnPool(std::string_view path, Handler httpHandler);
    void POST(std::string_view path, Handler httpHandler);
    // The same, with the body streamed into a sink (http/body_sink.hpp) instead of kept;
    // `blocks`: the handler waits on the disk, so it runs on the worker pool.
    void POST(std::string_view path, Handler httpHandler, http::BodySinkFactory sink, bool blocks = false);
    void GETJWT(std::string_view path, Handler httpHandler);
    void POSTJWT(std::string_view path, Handler httpHandler);
    void POSTJWT(std::string_view path, Handler httpHandler, http::BodySinkFactory sink, bool blocks = false);
    void DeleteJWT(std::string_view path, Handler httpHandler);
    void GETJWTKEY(std::string_view path, Handler httpHandler, std::vector<std::string> keys);
    void POSTJWTKEY(std::string_view path, Handler httpHandler, std::vector<std::string> keys);
    // Behind the token unless a setting re-opened the route (`open`): then as GET / POST.
    void GETJWTUnless(bool open, std::string_view path, Handler httpHandler);
    void POSTJWTUnless(bool open, std::string_view path, Handler httpHandler);

    Service& Svc() const { return *svc_; }

private:
    // The route with the per-route stages of the pipeline (pipeline.hpp); token routes
    // check the token from the head, so a refused request's body is never kept.
    void add(std::string_view method, std::string_view path, RouteSpec spec);
    http::RouterGroup group_;
    Service* svc_;
};

// A route group is a function `void Name(ApiRouter& root)` registering its routes on the
// root router, declared in its resource's header (category.hpp, article.hpp, ...) and
// called from RegRouters, which fixes the order of the groups.

}  // namespace wren::api
