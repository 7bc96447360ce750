#include "api/conditional.hpp"

#include "http/exchange.hpp"
#include "util/ascii.hpp"
#include "util/crypto.hpp"

namespace wren::api {
namespace {

// Half of the digest is plenty for telling two versions of one answer apart.
constexpr size_t kTagDigestBytes = 16;

}  // namespace

std::string EntityTag(std::string_view body) {
    return '"' + crypto::Hex(crypto::Sha256(body)).substr(0, 2 * kTagDigestBytes) + '"';
}

bool NoneMatchNames(std::string_view header, std::string_view tag) {
    header = ascii::TrimBlanks(header);
    if (header == "*") return true;
    while (!header.empty()) {
        const size_t comma = header.find(',');
        std::string_view one = ascii::TrimBlanks(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        if (one.starts_with("W/")) one.remove_prefix(2);
        if (one == tag) return true;
    }
    return false;
}

http::HandlerFunc ConditionalGets() {
    return [](http::Context& c) {
        c.Next();
        http::Exchange& x = c.X();
        // A streamed answer is sent already, and was never held to be tagged.
        if (x.streamed || x.status != 200 || !x.headers.Get("Content-Type").starts_with("application/json")) return;
        std::string tag(x.headers.Get("ETag"));
        if (tag.empty()) {
            tag = EntityTag(x.body);
            x.headers.Set("ETag", tag);
        }
        x.headers.Set("Cache-Control", "no-cache");
        const std::string_view asked = c.Header("If-None-Match");
        if (asked.empty() || !NoneMatchNames(asked, tag)) return;
        // Only the tag and the caching rule describe what the client already holds.
        x.status = 304;
        x.body.clear();
        x.headers.Erase("Content-Type");
    };
}

}  // namespace wren::api
