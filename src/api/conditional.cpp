#include "api/conditional.hpp"

#include "http/exchange.hpp"
#include "util/crypto.hpp"

namespace wren::api {
namespace {

// Half of the digest is plenty for telling two versions of one answer apart.
constexpr size_t kTagDigestBytes = 16;

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string EntityTag(std::string_view body) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const crypto::Sha256Digest d = crypto::Sha256(body);
    std::string tag;
    tag.reserve(2 + 2 * kTagDigestBytes);
    tag += '"';
    for (size_t i = 0; i < kTagDigestBytes; ++i) {
        tag += kDigits[d[i] >> 4];
        tag += kDigits[d[i] & 0xf];
    }
    tag += '"';
    return tag;
}

bool NoneMatchNames(std::string_view header, std::string_view tag) {
    header = trimBlanks(header);
    if (header == "*") return true;
    while (!header.empty()) {
        const size_t comma = header.find(',');
        std::string_view one = trimBlanks(header.substr(0, comma));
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
