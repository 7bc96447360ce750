/*
 * Keeps answers in a recency list with an index over it, and lets identical misses share one read.
 * A caller of FindOrFly gets a held answer, a flight to wait for, a flight to lead, or nothing; a
 * leader must call Land, which stores the answer through put and then runs the waiting callbacks.
 * The cache's mutex guards the list, index and flights together, while each flight has its own
 * mutex for its result and callbacks. The private erase and put expect the cache's mutex to be
 * held already.
 */
#include "api/answer_cache.hpp"

namespace wren::api {

AnswerCache::AnswerCache(size_t maxBytes, Clock::duration ttl) : maxBytes_(maxBytes), ttl_(ttl) {}

void AnswerCache::erase(List::iterator it) {
    bytes_.fetch_sub(it->bytes, std::memory_order_relaxed);
    // The index key is a view into this entry's key, so it must leave the index before the list
    // node frees the text.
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
    // Splicing relinks the node without copying it, so the iterator in index_ stays valid.
    lru_.splice(lru_.begin(), lru_, it);
    return it->answer;
}

bool AnswerCache::Holds(std::string_view key, Clock::time_point now) const {
    std::lock_guard lk(mu_);
    const auto found = index_.find(key);
    if (found != index_.end() && now - found->second->made < ttl_) return true;
    return flights_.find(std::string(key)) != flights_.end();
}

void AnswerCache::Put(std::string key, std::string version, Answer answer, Clock::time_point now) {
    std::lock_guard lk(mu_);
    put(std::move(key), std::move(version), std::move(answer), now);
}

std::shared_ptr<const AnswerCache::Answer> AnswerCache::put(std::string key, std::string version, Answer answer,
                                                            Clock::time_point now) {
    const size_t bytes = key.size() + version.size() + answer.body.size() + answer.etag.size() + kEntryOverhead;
    auto kept = std::make_shared<const Answer>(std::move(answer));
    // Too large to keep, yet still returned, so that Land can hand it to the waiting reads.
    if (bytes > maxBytes_) return kept;
    if (const auto found = index_.find(key); found != index_.end()) erase(found->second);
    lru_.push_front(Entry{std::move(key), std::move(version), now, kept, bytes});
    // The view must be of the key inside the node, since the parameter was moved from above.
    index_.emplace(std::string_view(lru_.front().key), lru_.begin());
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    // Ends before the new front entry, which fits alone. With a bound of 1000, 900 held and 300
    // added, dropping a last entry of 250 leaves 950 and stops.
    while (bytes_.load(std::memory_order_relaxed) > maxBytes_) {
        erase(std::prev(lru_.end()));
        evictions_.fetch_add(1, std::memory_order_relaxed);
    }
    return kept;
}

AnswerCache::Lookup AnswerCache::FindOrFly(std::string_view key, std::string_view version, Clock::time_point now,
                                           bool mayWait) {
    // Under one lock with the flight's start, so that no read finds neither the entry
    // dropped here nor the flight that follows it.
    std::lock_guard lk(mu_);
    if (const auto found = index_.find(key); found != index_.end()) {
        const List::iterator it = found->second;
        if (it->version == version && now - it->made < ttl_) {
            lru_.splice(lru_.begin(), lru_, it);
            return {.answer = it->answer};
        }
        erase(it);
    }
    auto& under = flights_[std::string(key)];
    for (const auto& f : under)
        if (f->version_ == version) return mayWait ? Lookup{.flight = f} : Lookup{};
    auto made = std::shared_ptr<Flight>(new Flight(std::string(version)));
    under.push_back(made);
    return {.flight = std::move(made), .leads = true};
}

void AnswerCache::Land(const std::shared_ptr<Flight>& flight, std::string key, std::optional<Answer> answer,
                       Clock::time_point now) {
    std::shared_ptr<const Answer> shared;
    {
        std::lock_guard lk(mu_);
        if (const auto under = flights_.find(key); under != flights_.end()) {
            std::erase(under->second, flight);
            if (under->second.empty()) flights_.erase(under);
        }
        if (answer) shared = put(std::move(key), flight->version_, std::move(*answer), now);
    }
    // Outside mu_, because callbacks run here and one that calls the cache would deadlock on it.
    flight->land(std::move(shared));
}

void AnswerCache::Flight::OnLanded(std::function<void()> landed) {
    {
        std::lock_guard lk(mu_);
        // Tested under the lock that land takes to set it, so a callback is either queued for land
        // or run here, not both or neither.
        if (!landed_) {
            waiting_.push_back(std::move(landed));
            return;
        }
    }
    landed();
}

std::shared_ptr<const AnswerCache::Answer> AnswerCache::Flight::Shared() const {
    std::lock_guard lk(mu_);
    return answer_;
}

void AnswerCache::Flight::land(std::shared_ptr<const Answer> answer) {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lk(mu_);
        landed_ = true;
        answer_ = std::move(answer);
        waiting.swap(waiting_);
    }
    for (auto& w : waiting) w();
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
