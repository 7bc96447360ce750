#include "api/router.hpp"

#include "api/service.hpp"
#include "http/url.hpp"
#include "util/console.hpp"

namespace wren::api {
namespace {

// What the API description says of a route behind the token middleware.
void noteToken(Service& svc, std::string_view method, const http::RouterGroup& group, std::string_view path) {
    svc.TokenRoutes.insert(std::string(method) + " " + http::Engine::JoinPaths(group.BasePath(), path));
}

}  // namespace

void ApiRouter::GET(std::string_view path, Handler h) { group_.GET(path, ResultWrapper(std::move(h), *svc_)); }

void ApiRouter::POST(std::string_view path, Handler h) { group_.POST(path, ResultWrapper(std::move(h), *svc_)); }

void ApiRouter::GETJWT(std::string_view path, Handler h) {
    noteToken(*svc_, "GET", group_, path);
    group_.Handle("GET", path, {svc_->JWT->MiddleFunc(), ResultJWTWrapper(std::move(h), *svc_)});
}

void ApiRouter::POSTJWT(std::string_view path, Handler h) {
    noteToken(*svc_, "POST", group_, path);
    group_.Handle("POST", path, {svc_->JWT->MiddleFunc(), ResultJWTWrapper(std::move(h), *svc_)});
}

void ApiRouter::DeleteJWT(std::string_view path, Handler h) {
    noteToken(*svc_, "DELETE", group_, path);
    group_.Handle("DELETE", path, {svc_->JWT->MiddleFunc(), ResultJWTWrapper(std::move(h), *svc_)});
}

void ApiRouter::GETJWTKEY(std::string_view path, Handler h, std::vector<std::string> keys) {
    noteToken(*svc_, "GET", group_, path);
    group_.Handle("GET", path,
                  {svc_->JWT->MiddleFunc(), ResultJWTWrapperKey(std::move(h), *svc_, std::move(keys))});
}

void ApiRouter::POSTJWTKEY(std::string_view path, Handler h, std::vector<std::string> keys) {
    noteToken(*svc_, "POST", group_, path);
    group_.Handle("POST", path,
                  {svc_->JWT->MiddleFunc(), ResultJWTWrapperKey(std::move(h), *svc_, std::move(keys))});
}

void ApiRouter::GETJWTUnless(bool open, std::string_view path, Handler h) {
    open ? GET(path, std::move(h)) : GETJWT(path, std::move(h));
}

void ApiRouter::POSTJWTUnless(bool open, std::string_view path, Handler h) {
    open ? POST(path, std::move(h)) : POSTJWT(path, std::move(h));
}

http::HandlerFunc Logger() {
    return [](http::Context& c) {
        c.Next();
        std::string path;
        http::url::AppendLogSafe(path, c.Path());
        console::Printf(" =>{:>15}=> {}\n", c.ClientIP(), path);
    };
}

}  // namespace wren::api
