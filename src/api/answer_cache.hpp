#pragma once
// The answer cache of the read routes: whole answers (bytes and entity tag) by key, each
// valid while the content version it was made under is current and for at most a time to
// live, within a bound on the bytes held; the least recently used entries go first.
// Safe for concurrent use.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace wren::api {

class AnswerCache {
public:
    using Clock = std::chrono::steady_clock;
    struct Answer {
        std::string body;
        std::string etag;
    };
    // Held per entry beyond its texts (list and index nodes, counts).
    static constexpr size_t kEntryOverhead = 160;

    AnswerCache(size_t maxBytes, Clock::duration ttl);

    // The answer under `key` when it was made under `version` less than the time to live
    // before `now`; an entry of another version or older is dropped.
    std::shared_ptr<const Answer> Find(std::string_view key, std::string_view version, Clock::time_point now);
    // Whether an answer under `key`, of any version, is younger than the time to live.
    bool Holds(std::string_view key, Clock::time_point now) const;
    // Keeps the answer (replacing one under the same key), then drops the least recently
    // used entries until the bound holds; an answer larger than the bound is not kept.
    void Put(std::string key, std::string version, Answer answer, Clock::time_point now);
    // Drops every entry (not counted as evictions).
    void Clear();

    uint64_t Evictions() const { return evictions_.load(std::memory_order_relaxed); }
    size_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
    size_t Entries() const;

private:
    struct Entry {
        std::string key;
        std::string version;
        Clock::time_point made;
        std::shared_ptr<const Answer> answer;
        size_t bytes = 0;
    };
    using List = std::list<Entry>;
    void erase(List::iterator it);  // under mu_

    const size_t maxBytes_;
    const Clock::duration ttl_;
    mutable std::mutex mu_;
    List lru_;                                                    // most recently used first
    std::unordered_map<std::string_view, List::iterator> index_;  // views the entries' keys
    std::atomic<size_t> bytes_{0};
    std::atomic<uint64_t> evictions_{0};
};

}  // namespace wren::api
