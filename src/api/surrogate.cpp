#include "api/surrogate.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "http/exchange.hpp"

namespace wren::api {
namespace {

// "/article/detail/:id" → ("article", "detail")
std::pair<std::string_view, std::string_view> partsOf(std::string_view pattern) {
    if (pattern.starts_with('/')) pattern.remove_prefix(1);
    const size_t slash = pattern.find('/');
    if (slash == std::string_view::npos) return {};
    std::string_view kind = pattern.substr(slash + 1);
    kind = kind.substr(0, kind.find('/'));
    return {pattern.substr(0, slash), kind};
}

// The "cid" of a successful detail's result; empty when there is none.
std::string cidOf(std::string_view body) {
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) return {};
    const auto result = j.find("result");
    if (result == j.end() || !result->is_object()) return {};
    const auto cid = result->find("cid");
    return cid != result->end() && cid->is_string() ? cid->get<std::string>() : std::string();
}

}  // namespace

std::string SurrogateKeys(std::string_view pattern, std::string_view id, std::string_view type, std::string_view body) {
    const auto [resource, kind] = partsOf(pattern);
    if (resource.empty()) return {};
    if (kind == "list" || kind == "search") return fmt::format("{}-list", resource);
    if (kind != "detail") return {};
    if (resource == "article" && type == "category") return fmt::format("article-list category:{}", id);
    std::string keys = fmt::format("{0} {0}:{1}", resource, id);
    if (resource == "article") {
        if (std::string cid = cidOf(body); !cid.empty()) keys += " category:" + cid;
    }
    return keys;
}

http::HandlerFunc SurrogateHeaders(int64_t sharedMaxAge) {
    const std::string keep = fmt::format("public, max-age=0, s-maxage={}", sharedMaxAge);
    return [sharedMaxAge, keep](http::Context& c) {
        c.Next();
        http::Exchange& x = c.X();
        if (x.status != 200 && x.status != 304) return;
        // A 304 refreshes what the cache holds, whose names it keeps: it carries none (its
        // body, which names an article's category, is gone).
        if (x.status == 200) {
            const std::string keys = SurrogateKeys(c.RoutePattern(), c.Param("id"), c.Query("type").value_or(""),
                                                   x.body);
            if (keys.empty()) return;
            x.headers.Set("Surrogate-Key", keys);
            x.headers.Set("xkey", keys);
        }
        // Only a success is worth keeping; a failure envelope stays "no-cache".
        if (sharedMaxAge > 0 && (x.status == 304 || std::string_view(x.body).starts_with(R"({"errorNo":200,)")))
            x.headers.Set("Cache-Control", keep);
    };
}

}  // namespace wren::api
