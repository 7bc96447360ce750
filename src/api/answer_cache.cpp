/*
 * Holds answers in a recency list and finds them through a hash index whose keys are views of the
 * strings inside the list's nodes. One mutex guards both, so list and index change together; the
 * byte and eviction counts are atomics, which lets their getters read them without the lock.
 */
#include "api/answer_cache.hpp"

namespace wren::api {

AnswerCache::AnswerCache(size_t maxBytes, Clock::duration ttl) : maxBytes_(maxBytes), ttl_(ttl) {}

void AnswerCache::erase(List::iterator it) {
    bytes_.fetch_sub(it->bytes, std::memory_order_relaxed);
    // The index entry goes first: its key views the node's string, which the next line destroys.
    index_.erase(std::string_view(it->key));
    lru_.erase(it);
}

std::shared_ptr<const AnswerCache::Answer> AnswerCache::Find(std::string_view key, std::string_view version,
                                                             Clock::time_point now) {
    std::lock_guard lk(mu_);
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    const List::iterator it = found->second;
    if (it->version != version || now - it->made >= ttl_) {
        erase(it);
        return nullptr;
    }
    // Splicing relinks the node without moving it, so the iterator and the key view in the index
    // stay valid.
    lru_.splice(lru_.begin(), lru_, it);
    return it->answer;
}

bool AnswerCache::Holds(std::string_view key, Clock::time_point now) const {
    std::lock_guard lk(mu_);
    const auto found = index_.find(key);
    return found != index_.end() && now - found->second->made < ttl_;
}

void AnswerCache::Put(std::string key, std::string version, Answer answer, Clock::time_point now) {
    const size_t bytes = key.size() + version.size() + answer.body.size() + answer.etag.size() + kEntryOverhead;
    if (bytes > maxBytes_) return;
    auto kept = std::make_shared<const Answer>(std::move(answer));
    std::lock_guard lk(mu_);
    if (const auto found = index_.find(key); found != index_.end()) erase(found->second);
    lru_.push_front(Entry{std::move(key), std::move(version), now, std::move(kept), bytes});
    index_.emplace(std::string_view(lru_.front().key), lru_.begin());
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    // With a bound of 1000, entries of 400 and 400 plus a new 300 make 1100, so the oldest goes
    // and 700 remain. The new entry alone fits the bound, so the loop ends before reaching it.
    while (bytes_.load(std::memory_order_relaxed) > maxBytes_) {
        erase(std::prev(lru_.end()));
        evictions_.fetch_add(1, std::memory_order_relaxed);
    }
}

void AnswerCache::Clear() {
    std::lock_guard lk(mu_);
    index_.clear();
    lru_.clear();
    bytes_.store(0, std::memory_order_relaxed);
}

size_t AnswerCache::Entries() const {
    std::lock_guard lk(mu_);
    return lru_.size();
}

}  // namespace wren::api
