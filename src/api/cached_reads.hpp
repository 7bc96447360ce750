#pragma once
// The content reads served from the answer cache, and the writes that move the content
// version every copy checks.
//
// The cache's names, one per layer it crosses (the fences keep the Redis protocol in comm
// and let the api see only db):
//   CachedReads, ContentWrites  the two pipeline stages (here), around reads and writes;
//   ReadCache                   a copy's cache: the answers, the version and the counters;
//   AnswerCache                 the answers by key and version, with their flights
//                               (api/answer_cache.hpp: no Redis, unit-tested alone);
//   db::ContentVersion          the version as the api sees it (db/redis.hpp);
//   comm::RedisVersion          the version in Redis: connections, leases and why they hold
//                               (comm/redis_version.hpp).
//
// The claim: a read that begins after any copy has answered a write never gets content from
// before that write. Each write advances the version in Redis after its database work and
// before its answer, which waits until no copy can still take the version from before it
// as current (why that wait suffices: comm/redis_version.hpp). Each cached read first takes
// a version that includes every write answered before the read began (most often with no
// round trip; once the thread's lease is over, a round trip only when an answer is held to
// be confirmed) and only an entry made under it; a miss keeps its answer under the version
// taken before its database reads. Identical misses on a copy share one database read: a
// read waits only for one begun under the same version, which it takes as current, so that
// read's answer is as fresh as its own. With Redis failing, reads go to the database, and
// once Redis was out of reach (or an advance failed) the local entries are dropped; a write
// whose advance failed sends it with this copy's next Redis command. A full Redis, which
// refuses the advance, has the version deleted instead: until it stores one again, every
// read goes to the database. Writes to the database from elsewhere show within the time to
// live.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/answer_cache.hpp"
#include "api/paging.hpp"
#include "db/redis.hpp"
#include "http/context.hpp"

namespace wren::api {

struct ReadCache {
    ReadCache(size_t maxBytes, AnswerCache::Clock::duration ttl, std::shared_ptr<comm::RedisClient> redis);
    AnswerCache store;
    db::ContentVersion version;
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> misses{0};
    std::atomic<uint64_t> shared{0};  // misses answered by an identical one's database read
    std::atomic<uint64_t> bypasses{0};
    // The version's outage count when the entries were last dropped for one.
    std::atomic<uint64_t> outagesSeen{0};
    // Drops every entry when Redis was out of reach since the last look: a write made
    // meanwhile may not have advanced the version.
    void DropAfterOutage();
    // Whether Redis refused to store the version when last looked at: logged once as it
    // begins and once as it ends.
    std::atomic<bool> refusedSeen{false};
    void NoteRefusal(std::string_view why = {});
};

// The key of a content read: the route pattern, its path parameters, page and size as
// the handlers read them, the "query" filter with its members in name order, and "type".
std::string AnswerKey(std::string_view pattern, const http::Params& params, const PageQuery& q, std::string_view type);

// Before the handler of a content read: answers from the cache when it can, else keeps a
// successful answer (HTTP 200, errorNo 200) with its tag.
http::HandlerFunc CachedReads(std::shared_ptr<ReadCache> cache);

// Around a write: advances the version once its answer is made, before it is sent.
http::HandlerFunc ContentWrites(std::shared_ptr<ReadCache> cache);

// Advances the version after content changed, as the write stage does: for the writes made
// outside a write route (a schedule run by the service itself). Blocks outside a fiber.
void ContentChanged(ReadCache& cache);

}  // namespace wren::api
