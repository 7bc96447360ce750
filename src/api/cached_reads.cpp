#include "api/cached_reads.hpp"

#include "api/conditional.hpp"
#include "fiber/fiber.hpp"
#include "fiber/wait.hpp"
#include "http/exchange.hpp"
#include "log/log.hpp"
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

void ReadCache::NoteRefusal(std::string_view why) {
    const bool now = version.Refused();
    if (refusedSeen.load(std::memory_order_relaxed) == now) return;
    if (refusedSeen.exchange(now, std::memory_order_relaxed) == now) return;
    if (now)
        log::Errorf(
            "redis refuses to store the content version{}{}: the answer cache is not used until it takes "
            "one again",
            why.empty() ? "" : ": ", why);
    else log::Errorf("redis stores the content version again: the answer cache is in use");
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

namespace {

// Until the flight is over, in this fiber; false when the wait was cut short (the thread
// stops). The flight may end on another I/O thread: the wake-up is posted to this one.
bool waitFor(AnswerCache::Flight& flight) {
    fiber::Fiber* f = fiber::Fiber::Current();
    if (!f) return false;
    struct Waiting {
        fiber::Wait* wait = nullptr;  // while this frame waits
        bool landed = false;
    };
    auto st = std::make_shared<Waiting>();
    fiber::Wait w(*f);
    st->wait = &w;
    flight.OnLanded([st, &io = f->Home().Io()] {
        fiber::PostTo(io, [st] {
            st->landed = true;
            if (st->wait) st->wait->Wake();
        });
    });
    const fiber::Wait::End end = w.Until([&st] { return st->landed; });
    st->wait = nullptr;
    return end == fiber::Wait::End::Woken;
}

void answerWith(http::Context& c, const AnswerCache::Answer& a) {
    c.Write(200, kJsonType, a.body);
    c.SetHeader("ETag", a.etag);
    c.Abort();
}

}  // namespace

http::HandlerFunc CachedReads(std::shared_ptr<ReadCache> cache) {
    return [cache = std::move(cache)](http::Context& c) {
        std::string key = AnswerKey(c.RoutePattern(), c.AllParams(), UtilQueryPageSize(c),
                                    c.Query("type").value_or(""));
        const auto now = AnswerCache::Clock::now();
        std::string version;
        // The version includes every write answered before this read began (not only a
        // label for what a database read begun now finds).
        bool current = true;
        cache->DropAfterOutage();
        auto last = cache->version.Last();
        if (last && last->current) {
            version = std::move(last->value);
        } else if (last && !cache->store.Holds(key, now)) {
            // Nothing held to confirm, nor any read of it under way: the version taken last,
            // even with its lease over, is a sound label for the database read that follows,
            // so no round trip is needed.
            version = std::move(last->value);
            current = false;
        } else {
            auto taken = cache->version.Read();
            cache->DropAfterOutage();
            cache->NoteRefusal();
            if (!taken) {
                cache->bypasses.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            version = std::move(*taken);
        }
        AnswerCache::Lookup found = cache->store.FindOrFly(key, version, now, current);
        if (found.answer) {
            cache->hits.fetch_add(1, std::memory_order_relaxed);
            return answerWith(c, *found.answer);
        }
        if (found.flight && !found.leads) {
            // An identical miss reads the database now: its answer is as fresh as this read's
            // own would be (it was begun under the same version).
            if (waitFor(*found.flight)) {
                if (auto shared = found.flight->Shared()) {
                    cache->shared.fetch_add(1, std::memory_order_relaxed);
                    return answerWith(c, *shared);
                }
            }
            found.flight = nullptr;  // it kept nothing: this read makes its own
        }
        cache->misses.fetch_add(1, std::memory_order_relaxed);
        // A flight this read leads lands whatever happens, so that none waits for ever.
        std::optional<AnswerCache::Answer> made;
        struct Landing {
            ReadCache& cache;
            std::shared_ptr<AnswerCache::Flight> flight;
            std::string& key;
            std::optional<AnswerCache::Answer>& made;
            AnswerCache::Clock::time_point now;
            ~Landing() {
                if (flight) cache.store.Land(flight, std::move(key), std::move(made), now);
            }
        } landing{*cache, found.leads ? std::move(found.flight) : nullptr, key, made, now};
        c.Next();
        const http::Exchange& x = c.X();
        if (x.status != 200 || !x.body.starts_with(kSuccessHead)) return;
        std::string tag = EntityTag(x.body);
        c.SetHeader("ETag", tag);
        if (landing.flight) made = AnswerCache::Answer{x.body, std::move(tag)};
        else cache->store.Put(std::move(key), std::move(version), {x.body, std::move(tag)}, now);
    };
}

http::HandlerFunc ContentWrites(std::shared_ptr<ReadCache> cache) {
    return [cache = std::move(cache)](http::Context& c) {
        c.Next();
        // Whatever the write answered: a failed one may have changed some records.
        ContentChanged(*cache);
    };
}

void ContentChanged(ReadCache& cache) {
    auto advanced = cache.version.Advance();
    if (!advanced) cache.store.Clear();
    cache.NoteRefusal(advanced ? std::string_view() : std::string_view(advanced.error().Text()));
}

}  // namespace wren::api
