#pragma once
// The route table: one tree per method, built before serving and only read afterwards.
// Paths match exactly and with letter case; ":name" matches one non-empty segment;
// "*name" at the end matches the rest of the path (the value keeps its leading "/").
// Static segments win over parameters, parameters over a catch-all.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/body_sink.hpp"
#include "http/context.hpp"

namespace wren::http {

// A cheap check of a request head, run before its body is read (the token check of token
// routes). False means the chain will refuse the request: its body is then read and dropped
// instead of kept, and the chain runs as usual to give the refusal. It may leave values on
// the context for the chain (so the chain's verdict is the same one).
using HeadCheck = std::function<bool(Context&)>;

struct Route {
    std::string method;
    std::string pattern;
    HandlersChain chain;
    // Off the I/O thread's own stack: in a fiber of that thread (handlers may wait on the
    // data store, which suspends the fiber), or on the worker pool when fibers are off.
    bool offload = true;
    // Waits on something that cannot suspend a fiber (a condition variable, a blocking
    // client): always on the worker pool.
    bool blocks = false;
    // When set, the body is streamed into a sink made by this factory (body_sink.hpp).
    BodySinkFactory sink;
    // When set, it must pass for the body to be read at all.
    HeadCheck admit;
    // Non-zero: the body limit of this route, where it is below the engine's.
    uint64_t maxBodyBytes = 0;
    std::vector<std::string_view> stages;  // the name of each chain entry ("" when unnamed)
};

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // Fails (throws std::invalid_argument) on a malformed pattern or a duplicate route:
    // route registration is start-up code, and a broken table must stop start-up.
    void Add(Route route);

    // The route for `method` and `path`, with its parameters appended to `params`.
    const Route* Find(std::string_view method, std::string_view path, Params& params) const;
    // True when the path with or without its trailing slash has a route of this method.
    bool HasSlashVariant(std::string_view method, std::string_view path, std::string* variant) const;

    const std::vector<std::unique_ptr<Route>>& Routes() const { return routes_; }

private:
    struct Node;
    struct Tree;
    Tree* tree(std::string_view method) const;
    std::vector<std::unique_ptr<Tree>> trees_;
    std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace wren::http
