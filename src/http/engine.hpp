#pragma once
// The HTTP engine: engine-wide middleware, route groups, the route table, the not-found and
// trailing-slash answers, and serving. Routes and middleware are fixed before Listen and
// only read afterwards, so the request path takes no locks.
//
// Threads: I/O threads parse requests and write responses. A matched route's chain runs in
// a fiber of the I/O thread that read the request (the data store's calls suspend the
// fiber, and the thread serves its other connections meanwhile), except routes registered
// as inline (static files), which never wait, and routes that block, which go to a worker
// pool. Without fibers (a data store whose calls block) every offloaded route goes to the
// pool. The not-found and redirect answers run inline. A worker writes the answer it
// produced when the socket takes it at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conf/app.hpp"
#include "http/client_address.hpp"
#include "http/context.hpp"
#include "http/router.hpp"
#include "util/error.hpp"

namespace wren::http {

struct EngineOptions {
    std::string host;   // the address to listen on; empty: every interface
    int ioThreads = 0;  // 0: the core count
    int workers = 0;    // 0: four times the core count
    std::chrono::seconds headerTimeout{60};
    uint64_t maxHeaderBytes = 1 << 20;
    uint64_t maxBodyBytes = 64ull << 20;      // bodies streamed into a sink, and dropped ones
    uint64_t maxJsonBodyBytes = 16ull << 20;  // bodies kept whole for the handler
    // A body that sends nothing for this long ends its connection.
    std::chrono::seconds bodyIdleTimeout{60};
    // A body slower than this on average over a window ends its connection too (0: none).
    uint64_t minBodyBytesPerSecond = 512;
    std::chrono::seconds minBodyRateWindow{30};
    // Development console: each route as it is registered, the listen address, a listen failure.
    bool verbose = true;
    // Offloaded routes run in fibers of the I/O threads rather than on the worker pool.
    bool fibers = false;
    // Peers believed about the client (a PROXY header, X-Forwarded-For); empty: none.
    std::shared_ptr<const ProxyList> trustedProxies = std::make_shared<const ProxyList>();
    // Header lines ("Name: value\r\n" each) that the engine's own refusals (400, 413) of a
    // request whose path lies under `prefix` carry, as that path's route would give them.
    struct RefusalHeaders {
        std::string prefix;
        std::string lines;
    };
    std::vector<RefusalHeaders> refusalHeaders;
};

// The settings with zeros replaced by the defaults (the thread counts the engine settles).
EngineOptions OptionsFromConf(const conf::HttpConf& c);

class Engine;

// What a route decides from the head alone, before its body is read.
struct RouteBody {
    // Set: the body streams into a sink made by this factory, within maxBodyBytes.
    BodySinkFactory sink;
    // Set: must pass for the body to be read (router.hpp).
    HeadCheck admit;
    // Non-zero: this route's own body limit, where it is below the engine's.
    uint64_t maxBodyBytes = 0;
    // The chain waits on what cannot suspend a fiber (the disk): on the pool (router.hpp).
    bool blocks = false;
};

// The names of a chain's entries, beside it ("" for an unnamed one); static texts only.
using StageNames = std::vector<std::string_view>;

class RouterGroup {
public:
    RouterGroup(Engine* engine, std::string basePath, HandlersChain handlers, StageNames names = {})
        : engine_(engine), basePath_(std::move(basePath)), handlers_(std::move(handlers)), names_(std::move(names)) {
        names_.resize(handlers_.size());
    }

    void Use(HandlerFunc middleware, std::string_view name = {}) {
        handlers_.push_back(std::move(middleware));
        names_.push_back(name);
    }
    // A group below this one, with this group's middleware as it is now.
    RouterGroup Group(std::string_view relativePath) const;
    // Registers the group's middleware followed by `handlers` for `method` at base + path.
    void Handle(std::string_view method, std::string_view relativePath, HandlersChain handlers, bool offload = true,
                StageNames names = {}) {
        Handle(method, relativePath, std::move(handlers), RouteBody{}, offload, std::move(names));
    }
    // The same, with the route's body rules.
    void Handle(std::string_view method, std::string_view relativePath, HandlersChain handlers, RouteBody body,
                bool offload = true, StageNames names = {});
    void GET(std::string_view p, HandlerFunc h) { Handle("GET", p, {std::move(h)}); }
    void POST(std::string_view p, HandlerFunc h) { Handle("POST", p, {std::move(h)}); }
    void DELETE(std::string_view p, HandlerFunc h) { Handle("DELETE", p, {std::move(h)}); }
    // GET and HEAD of base + path + "/*filepath" from the directory `root`.
    void Static(std::string_view relativePath, std::string root, std::string_view name = {});

    const std::string& BasePath() const { return basePath_; }

private:
    Engine* engine_;
    std::string basePath_;
    HandlersChain handlers_;
    StageNames names_;
};

class Engine {
public:
    explicit Engine(EngineOptions options = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Engine-wide middleware: groups made later get it, and so do the not-found and
    // redirect answers. A group copies the list when it is made, so middleware added
    // after the first group would miss it: that is refused (std::logic_error), as a
    // broken start-up.
    void Use(HandlerFunc middleware, std::string_view name = {});
    RouterGroup Group(std::string_view path);
    RouterGroup Root() { return Group("/"); }
    void AddRoute(Route route);

    // Binds `host` of the options (every interface when empty) on `port` (0: the system
    // chooses); gives the bound port.
    Result<uint16_t> Listen(uint16_t port);
    // Serves on the calling thread (plus the other I/O threads) until Stop.
    void Serve();
    // Listen and Serve, with the console lines of the development mode; a listen failure
    // is printed and Run returns.
    void Run(int port);
    // Stops serving; Serve then returns. Safe from any thread.
    void Stop();
    // The graceful stop: no connection is accepted from now on, requests in progress are
    // answered, a kept-alive connection closes after its current answer and an idle one
    // at once. Serving goes on for them. Safe from any thread; does not wait.
    void Drain();
    // Requests waiting for a free worker.
    size_t QueuedRequests() const;
    // Runs `task` on the worker pool (disk work a sink hands off). Safe from any thread.
    void Offload(std::move_only_function<void()> task) const;

    const EngineOptions& Options() const { return options_; }
    const Router& Routes() const { return router_; }
    // The names of the engine-wide middleware, in order (the not-found and redirect chains).
    const StageNames& Stages() const { return middlewareNames_; }

    // The request stage: finds the chain for the request in `c` (route, redirect or
    // not found). Called on an I/O thread for every request.
    enum class Runs { inline_, fiber, pool };
    struct Dispatch {
        const HandlersChain* chain;
        Runs runs;
        const Route* route;  // nullptr for the not-found and redirect answers
    };
    Dispatch Resolve(Context& c) const;

    static std::string JoinPaths(std::string_view base, std::string_view relative);

private:
    void rebuildEngineChains();
    EngineOptions options_;
    Router router_;
    HandlersChain middleware_;
    StageNames middlewareNames_;
    bool grouped_ = false;  // a group has been made: the engine-wide list is closed
    HandlersChain notFound_;
    HandlersChain redirect_;
    struct Server;
    std::unique_ptr<Server> server_;
};

// The engine with the standard middleware of every service: access log, then fault recovery.
std::unique_ptr<Engine> NewDefaultEngine(EngineOptions options = {});

// The body of the not-found answer.
inline constexpr std::string_view kNotFoundBody = "404 page not found";

}  // namespace wren::http
