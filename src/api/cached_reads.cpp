#include "api/cached_reads.hpp"

#include "api/conditional.hpp"
#include "http/exchange.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace wren::api {
namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
// Only successes are kept: the envelope's first member says so.
constexpr std::string_view kSuccessHead = R"({"errorNo":200,)";
// A Redis round trip that takes longer than this is given up, and the read goes to the
// database.
constexpr std::chrono::microseconds kVersionBound{5000};

}  // namespace

ReadCache::ReadCache(size_t maxBytes, AnswerCache::Clock::duration ttl, std::shared_ptr<comm::RedisClient> redis)
    : store(maxBytes, ttl), version(std::move(redis), kVersionBound) {}

void ReadCache::DropAfterOutage() {
    const uint64_t now = version.Outages();
    if (outagesSeen.load(std::memory_order_relaxed) == now) return;
    if (outagesSeen.exchange(now, std::memory_order_relaxed) != now) store.Clear();
}

std::string AnswerKey(std::string_view pattern, const http::Params& params, const PageQuery& q, std::string_view type) {
    // The pattern fixes how many path parameters follow, so the parts line up.
    std::string key = fields::Join({pattern});
    for (const auto& [name, value] : params) {
        fields::Append(key, name);
        fields::Append(key, value);
    }
    fields::Append(key, std::to_string(q.page));
    fields::Append(key, std::to_string(q.size));
    std::string filter;
    json::Writer w(filter);
    w.BeginObject();
    for (const auto& [name, value] : q.query) {  // a std::map: in name order
        w.Key(name);
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::nullptr_t>) w.Null();
                else if constexpr (std::is_same_v<V, bool>) w.Bool(v);
                else if constexpr (std::is_same_v<V, double>) w.Double(v);
                else w.String(v);
            },
            value);
    }
    w.EndObject();
    fields::Append(key, filter);
    fields::Append(key, type);
    return key;
}

http::HandlerFunc CachedReads(std::shared_ptr<ReadCache> cache) {
    return [cache = std::move(cache)](http::Context& c) {
        std::string key = AnswerKey(c.RoutePattern(), c.AllParams(), UtilQueryPageSize(c),
                                    c.Query("type").value_or(""));
        const auto now = AnswerCache::Clock::now();
        std::string version;
        std::shared_ptr<const AnswerCache::Answer> kept;
        cache->DropAfterOutage();
        auto last = cache->version.Last();
        if (last && last->current) {
            kept = cache->store.Find(key, last->value, now);
            version = std::move(last->value);
        } else if (last && !cache->store.Holds(key, now)) {
            // Nothing held to confirm: the version taken last, even with its lease over, is a
            // sound label for the database read that follows, so no round trip is needed.
            version = std::move(last->value);
        } else {
            auto current = cache->version.Read();
            cache->DropAfterOutage();
            if (!current) {
                cache->bypasses.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            kept = cache->store.Find(key, *current, now);
            version = std::move(*current);
        }
        if (kept) {
            cache->hits.fetch_add(1, std::memory_order_relaxed);
            c.Write(200, kJsonType, kept->body);
            c.SetHeader("ETag", kept->etag);
            c.Abort();
            return;
        }
        cache->misses.fetch_add(1, std::memory_order_relaxed);
        c.Next();
        const http::Exchange& x = c.X();
        if (x.status != 200 || !x.body.starts_with(kSuccessHead)) return;
        std::string tag = EntityTag(x.body);
        c.SetHeader("ETag", tag);
        cache->store.Put(std::move(key), std::move(version), {x.body, std::move(tag)}, now);
    };
}

http::HandlerFunc ContentWrites(std::shared_ptr<ReadCache> cache) {
    return [cache = std::move(cache)](http::Context& c) {
        c.Next();
        // Whatever the write answered: a failed one may have changed some records.
        if (!cache->version.Advance()) cache->store.Clear();
    };
}

}  // namespace wren::api
