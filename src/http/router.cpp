/*
 * Keeps a tree of path segments per method and finds a route by walking it with backtracking.
 * Registration and lookup cut paths with the same helper, so patterns and requests agree on where
 * segments end. A trailing slash yields a last, empty segment, which makes "/a" and "/a/"
 * different routes. Tree nodes point to routes that the router's own list owns.
 */
#include "http/router.hpp"

#include <stdexcept>

namespace wren::http {

// A node has one parameter child and one catch-all at most, beside its static children; route is
// set where a pattern ends.
struct Router::Node {
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
    std::unique_ptr<Node> param;
    std::string paramName;
    const Route* catchAll = nullptr;
    std::string catchName;
    const Route* route = nullptr;

    Node* staticChild(std::string_view seg) const {
        for (const auto& [s, n] : statics)
            if (s == seg) return n.get();
        return nullptr;
    }
};

struct Router::Tree {
    std::string method;
    Node root;
};

namespace {
// The segment starting at `pos` (just after a "/"), and the position after its end.
std::string_view segmentAt(std::string_view path, size_t pos, size_t& next) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    next = end;
    return path.substr(pos, end - pos);
}

// Walks depth first and returns the first route that fits. A null result leaves params as it was,
// so the caller can try its next branch. The node type is deduced because Router::Node is private
// and cannot be named here.
const Route* match(const auto* node, std::string_view path, size_t pos, Params& params) {
    // pos == npos: the whole path has been consumed.
    if (pos == std::string_view::npos) return node->route;
    size_t next = 0;
    const std::string_view seg = segmentAt(path, pos, next);
    const size_t after = next < path.size() ? next + 1 : std::string_view::npos;
    // A static child can still fail deeper down: with "/a/b" and "/:x/c", the path "/a/c" enters
    // "a", finds no "c", and comes back to bind x to "a".
    if (auto* child = node->staticChild(seg)) {
        if (auto* r = match(child, path, after, params)) return r;
    }
    if (node->param && !seg.empty()) {
        const size_t mark = params.size();
        params.emplace_back(node->paramName, seg);
        if (auto* r = match(node->param.get(), path, after, params)) return r;
        // Drops what this branch captured but keeps the captures made higher up.
        params.resize(mark);
    }
    if (node->catchAll) {
        params.emplace_back(node->catchName, path.substr(pos - 1));
        return node->catchAll;
    }
    return nullptr;
}
}  // namespace

// Defaulted here because destroying the trees needs Tree and Node to be complete types.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router::Tree* Router::tree(std::string_view method) const {
    for (const auto& t : trees_)
        if (t->method == method) return t.get();
    return nullptr;
}

void Router::Add(Route route) {
    if (route.pattern.empty() || route.pattern.front() != '/')
        throw std::invalid_argument("route path must begin with '/': " + route.pattern);
    Tree* t = tree(route.method);
    if (!t) {
        trees_.push_back(std::make_unique<Tree>());
        t = trees_.back().get();
        t->method = route.method;
    }
    // Each Route has its own allocation, so the pointers kept in nodes survive the growth of
    // routes_.
    routes_.push_back(std::make_unique<Route>(std::move(route)));
    const Route* r = routes_.back().get();
    const std::string& p = r->pattern;
    Node* node = &t->root;
    size_t pos = 1;
    while (pos != std::string_view::npos) {
        size_t next = 0;
        const std::string_view seg = segmentAt(p, pos, next);
        const size_t after = next < p.size() ? next + 1 : std::string_view::npos;
        if (!seg.empty() && seg.front() == '*') {
            if (after != std::string_view::npos || seg.size() < 2)
                throw std::invalid_argument("catch-all must be the last, named segment: " + p);
            if (node->catchAll) throw std::invalid_argument("duplicate route: " + r->method + " " + p);
            node->catchName = std::string(seg.substr(1));
            node->catchAll = r;
            return;
        }
        if (!seg.empty() && seg.front() == ':') {
            if (seg.size() < 2) throw std::invalid_argument("unnamed parameter: " + p);
            // The name is stored once per node, so "/u/:id" and "/u/:name/x" cannot coexist.
            if (node->param && node->paramName != seg.substr(1))
                throw std::invalid_argument("conflicting parameter names at: " + p);
            if (!node->param) {
                node->param = std::make_unique<Node>();
                node->paramName = std::string(seg.substr(1));
            }
            node = node->param.get();
        } else {
            Node* child = node->staticChild(seg);
            if (!child) {
                node->statics.emplace_back(std::string(seg), std::make_unique<Node>());
                child = node->statics.back().second.get();
            }
            node = child;
        }
        pos = after;
    }
    if (node->route) throw std::invalid_argument("duplicate route: " + r->method + " " + p);
    node->route = r;
}

const Route* Router::Find(std::string_view method, std::string_view path, Params& params) const {
    const Tree* t = tree(method);
    if (!t || path.empty() || path.front() != '/') return nullptr;
    return match(&t->root, path, 1, params);
}

bool Router::HasSlashVariant(std::string_view method, std::string_view path, std::string* variant) const {
    if (path.size() <= 1) return false;
    Params scratch;
    if (path.back() == '/') {
        const std::string_view shorter = path.substr(0, path.size() - 1);
        if (!Find(method, shorter, scratch)) return false;
        if (variant) variant->assign(shorter);
        return true;
    }
    thread_local std::string longer;  // no allocation per miss once warm
    longer.assign(path);
    longer += '/';
    if (!Find(method, longer, scratch)) return false;
    if (variant) variant->assign(longer);
    return true;
}

}  // namespace wren::http
