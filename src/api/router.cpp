#include "api/router.hpp"

#include "api/service.hpp"
#include "http/url.hpp"
#include "util/console.hpp"

namespace wren::api {

void ApiRouter::GET(std::string_view path, Handler h) { group_.GET(path, ResultWrapper(std::move(h), *svc_)); }

void ApiRouter::POST(std::string_view path, Handler h) { group_.POST(path, ResultWrapper(std::move(h), *svc_)); }

void ApiRouter::POST(std::string_view path, Handler h, http::BodySinkFactory sink) {
    group_.Handle("POST", path, {ResultWrapper(std::move(h), *svc_)}, {.sink = std::move(sink)});
}

// Token routes check the token from the head, so a refused request's body is never kept.
void ApiRouter::withToken(std::string_view method, std::string_view path, http::HandlerFunc wrapped,
                          http::BodySinkFactory sink) {
    group_.Handle(method, path, {svc_->JWT->MiddleFunc(), std::move(wrapped)},
                  {.sink = std::move(sink), .admit = svc_->JWT->HeadCheck()});
}

void ApiRouter::GETJWT(std::string_view path, Handler h) {
    withToken("GET", path, ResultJWTWrapper(std::move(h), *svc_));
}

void ApiRouter::POSTJWT(std::string_view path, Handler h) {
    withToken("POST", path, ResultJWTWrapper(std::move(h), *svc_));
}

void ApiRouter::POSTJWT(std::string_view path, Handler h, http::BodySinkFactory sink) {
    withToken("POST", path, ResultJWTWrapper(std::move(h), *svc_), std::move(sink));
}

void ApiRouter::DeleteJWT(std::string_view path, Handler h) {
    withToken("DELETE", path, ResultJWTWrapper(std::move(h), *svc_));
}

void ApiRouter::GETJWTKEY(std::string_view path, Handler h, std::vector<std::string> keys) {
    withToken("GET", path, ResultJWTWrapperKey(std::move(h), *svc_, std::move(keys)));
}

void ApiRouter::POSTJWTKEY(std::string_view path, Handler h, std::vector<std::string> keys) {
    withToken("POST", path, ResultJWTWrapperKey(std::move(h), *svc_, std::move(keys)));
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
