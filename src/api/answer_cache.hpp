#pragma once
// The answer cache of the read routes: whole answers (bytes and entity tag) by key, each
// valid while the content version it was made under is current and for at most a time to
// live, within a bound on the bytes held; the least recently used entries go first. A miss
// is also a flight: the database read under way for its key and version, which identical
// misses wait for and share instead of each reading the database. Safe for concurrent use.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
    // The database read of a miss, under way for one key and version.
    class Flight {
    public:
        // Calls `landed` once the read is over: at once when it is already, else from the
        // thread that ends it.
        void OnLanded(std::function<void()> landed);
        // What the read answered, once it is over; null when it kept nothing to share (a
        // failure): then each waiting read makes its own.
        std::shared_ptr<const Answer> Shared() const;

    private:
        friend class AnswerCache;
        explicit Flight(std::string version) : version_(std::move(version)) {}
        void land(std::shared_ptr<const Answer> answer);
        const std::string version_;
        mutable std::mutex mu_;
        bool landed_ = false;
        std::shared_ptr<const Answer> answer_;
        std::vector<std::function<void()>> waiting_;
    };
    struct Lookup {
        std::shared_ptr<const Answer> answer;  // held: a hit
        std::shared_ptr<Flight> flight;        // else the read to wait for, or to make (`leads`)
        bool leads = false;
    };
    // Find, and on a miss: the flight under way for the same key and version, to wait for
    // when `mayWait`; none under way, a new one that the caller makes and must Land. Only a
    // read whose version includes every write answered before it began may wait (the flight's
    // database read may have begun before it did): one that may not, while a flight of its
    // version is under way, gets neither and reads alone.
    Lookup FindOrFly(std::string_view key, std::string_view version, Clock::time_point now, bool mayWait);
    // Ends the caller's flight: keeps `answer` as Put does (when there is one), and hands it to
    // the reads that wait.
    void Land(const std::shared_ptr<Flight>& flight, std::string key, std::optional<Answer> answer,
              Clock::time_point now);

    // Whether an answer under `key`, of any version, is younger than the time to live, or a
    // flight for it is under way.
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
    std::shared_ptr<const Answer> put(std::string key, std::string version, Answer answer,
                                      Clock::time_point now);  // under mu_

    const size_t maxBytes_;
    const Clock::duration ttl_;
    mutable std::mutex mu_;
    List lru_;                                                    // most recently used first
    std::unordered_map<std::string_view, List::iterator> index_;  // views the entries' keys
    // Under way, by key (most often one each; more when versions change meanwhile).
    std::unordered_map<std::string, std::vector<std::shared_ptr<Flight>>> flights_;
    std::atomic<size_t> bytes_{0};
    std::atomic<uint64_t> evictions_{0};
};

}  // namespace wren::api
