#pragma once
// One request as the middleware chain and handlers see it: what came in (method, path,
// path parameters, query, headers, cookies, raw body, client address), the response being
// built, and the position in the route's handler chain.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wren::http {

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

struct Exchange;  // the wire-level request and response (exchange.hpp)
class BodySink;
class ResponseStream;
class CookieStore;
class Session;

// Path parameters of the matched route, in pattern order; views stay valid for the request.
using Params = std::vector<std::pair<std::string_view, std::string_view>>;

class Context {
public:
    Context();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // --- request ---
    std::string_view Method() const;
    // The path, percent-decoded; routes are matched against it.
    std::string_view Path() const;
    // The path and query exactly as sent.
    std::string_view RawPath() const;
    std::string_view RawQuery() const;
    std::string_view Host() const;
    // The first value of a header (names without regard to letter case); empty when absent.
    std::string_view Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    // Every header line in arrival order, for parsers that need more than one value.
    std::vector<std::pair<std::string_view, std::string_view>> Headers() const;
    // A path parameter of the route (":id" is asked for as "id"); empty when absent.
    std::string_view Param(std::string_view name) const;
    const Params& AllParams() const { return params_; }
    // The pattern of the matched route ("/article/detail/:id"); empty when none matched.
    std::string_view RoutePattern() const { return routePattern_; }
    // The first value of a URL query parameter, decoded; none when absent.
    std::optional<std::string> Query(std::string_view name) const;
    // The value of a request cookie; none when absent.
    std::optional<std::string> Cookie(std::string_view name) const;
    // The request body exactly as received; empty on routes that stream their body.
    const std::string& Body() const;
    // The streamed body of a route registered with a sink factory; nullptr on other routes
    // (and when the body was refused before it was read).
    BodySink* Sink() const;
    // The client as the logs name it. With trusted proxies: ClientAddress. Without: the
    // first address of "X-Forwarded-For", else "X-Real-IP", else the peer (what a client
    // sends, so never a basis for a decision).
    std::string_view ClientIP() const;
    // The client as far as it can be known (client_address.hpp): the connection's peer,
    // unless that is a trusted proxy, whose PROXY header and X-Forwarded-For say more.
    std::string_view ClientAddress() const;
    std::string_view PeerIP() const;

    // --- response (buffered; the connection writes it once the chain is done) ---
    void Status(int code);
    int ResponseStatus() const;
    void SetHeader(std::string_view name, std::string_view value);
    // Sets status, content type and body at once; replaces any earlier body.
    void Write(int status, std::string_view contentType, std::string_view body);
    // The response body to build in place (its buffer is reused from request to request);
    // counts as written.
    std::string& MutableBody();
    // True once a handler has set a status or a body.
    bool Written() const { return written_; }
    // Ends the connection after this response.
    void CloseAfterResponse();
    // Where an answer too large to hold can be written as it is made (exchange.hpp); null
    // when this request's connection offers none.
    ResponseStream* Stream() const;
    // The answer went out through Stream(): its status, headers and body are sent.
    bool Streamed() const;

    // --- chain ---
    // Runs the rest of the chain, then returns here (middleware work after the handlers).
    void Next();
    // Stops the chain after the current handler.
    void Abort();
    bool IsAborted() const;
    void AbortWithStatus(int code);

    // --- per-request values (middleware leaves results here for later handlers) ---
    void Set(std::string key, std::any value);
    const std::any* Get(std::string_view key) const;
    template <class T>
    const T* GetAs(std::string_view key) const {
        const std::any* a = Get(key);
        return a ? std::any_cast<T>(a) : nullptr;
    }

    // The cookie session of this request (set up by the session middleware).
    Session GetSession();
    void SetSessionStore(const CookieStore* store) { sessionStore_ = store; }

    // --- engine side ---
    Exchange& X() { return *x_; }
    const Exchange& X() const { return *x_; }
    void Begin(const HandlersChain* chain);
    // Between requests, while the connection waits idle: gives back the buffers kept for
    // the next request.
    void ReleaseBuffers();
    Params& MutableParams() { return params_; }
    void SetRoutePattern(std::string_view pattern) { routePattern_ = pattern; }

private:
    std::unique_ptr<Exchange> x_;
    const HandlersChain* chain_ = nullptr;
    int index_ = -1;
    bool written_ = false;
    Params params_;
    std::string_view routePattern_;  // views the route table, which outlives requests
    std::vector<std::pair<std::string, std::any>> values_;
    const CookieStore* sessionStore_ = nullptr;
};

}  // namespace wren::http
