// The answer cache's rules: version, time to live, the byte bound with least-recently-used
// eviction; and the normalised key of a content read.
#include <gtest/gtest.h>

#include <string>

#include "api/answer_cache.hpp"
#include "api/cached_reads.hpp"

namespace wren {
namespace {

using api::AnswerCache;
using namespace std::chrono_literals;

const AnswerCache::Clock::time_point t0{};

AnswerCache::Answer answer(std::string body) { return {std::move(body), "\"tag\""}; }

// What one entry of key "kN", version "v1" and a body of `n` bytes holds.
size_t entryBytes(size_t n) { return 2 + 2 + n + 5 + AnswerCache::kEntryOverhead; }

// An entry answers under its own version and within its time to live only; one that does
// not is dropped with its bytes.
TEST(AnswerCache, VersionAndTimeToLive) {
    AnswerCache c(1 << 20, 60s);
    c.Put("k1", "v1", answer("body"), t0);
    // Held, of whatever version, within its time to live.
    EXPECT_TRUE(c.Holds("k1", t0 + 59s));
    EXPECT_FALSE(c.Holds("k1", t0 + 60s));
    EXPECT_FALSE(c.Holds("k2", t0));
    ASSERT_TRUE(c.Find("k1", "v1", t0 + 59s));
    EXPECT_EQ(c.Find("k1", "v1", t0 + 59s)->body, "body");
    EXPECT_FALSE(c.Find("k2", "v1", t0));
    EXPECT_FALSE(c.Find("k1", "v2", t0));  // another version: gone for good
    EXPECT_FALSE(c.Find("k1", "v1", t0));
    EXPECT_EQ(c.Bytes(), 0u);
    c.Put("k1", "v1", answer("body"), t0);
    EXPECT_FALSE(c.Find("k1", "v1", t0 + 60s));  // the time to live is over
    EXPECT_EQ(c.Entries(), 0u);
    EXPECT_EQ(c.Evictions(), 0u);
}

// At the byte bound the least recently used entry goes first, a read counting as a use; a
// replaced entry's bytes are given back; an answer larger than the bound is not kept.
TEST(AnswerCache, EvictsLeastRecentlyUsedAtTheBound) {
    AnswerCache c(3 * entryBytes(100), 60s);
    c.Put("k1", "v1", answer(std::string(100, 'a')), t0);
    c.Put("k2", "v1", answer(std::string(100, 'b')), t0);
    c.Put("k3", "v1", answer(std::string(100, 'c')), t0);
    EXPECT_EQ(c.Bytes(), 3 * entryBytes(100));
    ASSERT_TRUE(c.Find("k1", "v1", t0));  // k2 is now the least recently used
    c.Put("k4", "v1", answer(std::string(100, 'd')), t0);
    EXPECT_EQ(c.Evictions(), 1u);
    EXPECT_FALSE(c.Find("k2", "v1", t0));
    EXPECT_TRUE(c.Find("k1", "v1", t0));
    EXPECT_TRUE(c.Find("k3", "v1", t0));
    EXPECT_TRUE(c.Find("k4", "v1", t0));
    EXPECT_EQ(c.Bytes(), 3 * entryBytes(100));
    c.Put("k4", "v1", answer(std::string(50, 'e')), t0);  // replaced, not added
    EXPECT_EQ(c.Bytes(), 2 * entryBytes(100) + entryBytes(50));
    EXPECT_EQ(c.Evictions(), 1u);
    c.Put("k5", "v1", answer(std::string(3 * entryBytes(100), 'f')), t0);
    EXPECT_FALSE(c.Find("k5", "v1", t0));
    EXPECT_EQ(c.Entries(), 3u);
    c.Clear();
    EXPECT_EQ(c.Bytes(), 0u);
    EXPECT_EQ(c.Entries(), 0u);
}

// A miss leads the flight of its key and version; an identical miss waits for it (or, when
// its version is only a label, reads alone); another version flies on its own. Landing keeps
// the answer and hands it to the waiting reads, at once to one that asks after.
TEST(AnswerCache, IdenticalMissesShareOneFlight) {
    AnswerCache c(1 << 20, 60s);
    const auto first = c.FindOrFly("k1", "v1", t0, true);
    ASSERT_TRUE(first.flight);
    EXPECT_TRUE(first.leads);
    EXPECT_FALSE(first.answer);
    EXPECT_TRUE(c.Holds("k1", t0));  // under way: a label may not skip the version read

    const auto waiting = c.FindOrFly("k1", "v1", t0, true);
    EXPECT_EQ(waiting.flight, first.flight);
    EXPECT_FALSE(waiting.leads);
    const auto alone = c.FindOrFly("k1", "v1", t0, false);
    EXPECT_FALSE(alone.flight);
    EXPECT_FALSE(alone.answer);
    const auto newer = c.FindOrFly("k1", "v2", t0, true);
    EXPECT_TRUE(newer.leads);
    EXPECT_NE(newer.flight, first.flight);

    int woken = 0;
    waiting.flight->OnLanded([&] { ++woken; });
    c.Land(first.flight, "k1", answer("body"), t0);
    EXPECT_EQ(woken, 1);
    ASSERT_TRUE(first.flight->Shared());
    EXPECT_EQ(first.flight->Shared()->body, "body");
    first.flight->OnLanded([&] { ++woken; });
    EXPECT_EQ(woken, 2);
    // Kept under the flight's version; the v2 flight is still under way.
    EXPECT_TRUE(c.Holds("k1", t0 + 61s));
    c.Land(newer.flight, "k1", std::nullopt, t0);
    EXPECT_FALSE(newer.flight->Shared());  // nothing to share: each waiting read makes its own
    EXPECT_FALSE(c.Holds("k1", t0 + 61s));
    const auto hit = c.FindOrFly("k1", "v1", t0 + 1s, true);
    ASSERT_TRUE(hit.answer);
    EXPECT_EQ(hit.answer->body, "body");
    EXPECT_FALSE(hit.flight);

    // An answer too large to keep is still shared.
    AnswerCache tiny(10, 60s);
    const auto big = tiny.FindOrFly("k", "v1", t0, true);
    tiny.Land(big.flight, "k", answer(std::string(100, 'x')), t0);
    ASSERT_TRUE(big.flight->Shared());
    EXPECT_EQ(tiny.Entries(), 0u);
    EXPECT_TRUE(tiny.FindOrFly("k", "v1", t0, true).leads);
}

TEST(AnswerKey, Table) {
    const http::Params none;
    const http::Params id1 = {{"id", "65a000000000000000000001"}};
    const http::Params id2 = {{"id", "65a000000000000000000002"}};
    api::PageQuery base;
    api::PageQuery ab = base;
    ab.query = api::ParseFilter(R"({"a":"x","b":1})");
    api::PageQuery ba = base;
    ba.query = api::ParseFilter(R"({"b":1.0,"a":"x"})");
    api::PageQuery bText = base;
    bText.query = api::ParseFilter(R"({"a":"x","b":"1"})");
    api::PageQuery page2 = base;
    page2.page = 2;
    api::PageQuery size20 = base;
    size20.size = 20;
    auto key = [](std::string_view pattern, const http::Params& p, const api::PageQuery& q,
                  std::string_view type = "") { return api::AnswerKey(pattern, p, q, type); };
    struct Case {
        std::string a, b;
        bool same;
        const char* claim;
    };
    const Case cases[] = {
        {key("/x/list", none, ab), key("/x/list", none, ba), true, "members in any order, 1 and 1.0: one key"},
        {key("/x/list", none, ab), key("/x/list", none, bText), false, "a number and a text differ"},
        {key("/x/list", none, base), key("/x/list", none, page2), false, "the page counts"},
        {key("/x/list", none, base), key("/x/list", none, size20), false, "the size counts"},
        {key("/x/list", none, base), key("/y/list", none, base), false, "the route counts"},
        {key("/x/detail/:id", id1, base), key("/x/detail/:id", id2, base), false, "the path identifier counts"},
        {key("/a/detail/:id", id1, base), key("/a/detail/:id", id1, base, "category"), false, "the type counts"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.same) << c.claim;
}

}  // namespace
}  // namespace wren
