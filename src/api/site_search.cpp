/*
 * Keeps a full-text index of the articles on local disk in step with the database and answers
 * searches from it. One background thread does the index writing: it opens the folder, applies
 * touched records, and periodically compares the whole index with the database. Writers just leave
 * ids or a rescan request under a mutex and wake that thread, while searches take their own
 * reference to the current index and run beside it. The index is derived data, so a lost or
 * unreadable folder is rebuilt from the database, and searches are refused until a complete build
 * has succeeded. The handler at the end validates the request, queries the index and splices score
 * and snippet into stored list items.
 */
#include "api/site_search.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "api/article.hpp"
#include "api/paging.hpp"
#include "api/search_text.hpp"
#include "api/service.hpp"
#include "db/model/article.hpp"
#include "db/repo/index_source.hpp"
#include "log/log.hpp"
#include "search/index.hpp"
#include "util/console.hpp"
#include "util/json.hpp"

namespace wren::api {
namespace {

// Used both by Find and by the handler's 503 answer, so the two refusals read the same.
constexpr std::string_view kNotReady = "the search index is being built";
constexpr std::string_view kBadCid = "cid is not an identifier";
constexpr std::string_view kBadResource = "resource must be article";
constexpr size_t kMaxQueryCharacters = 256;
constexpr int64_t kMaxPageSize = 100;
// A touched record whose database read failed is tried again after this.
constexpr auto kRetry = std::chrono::seconds(1);
// How often the thread looks whether its folder is still there.
constexpr auto kFolderCheck = std::chrono::seconds(1);

std::vector<std::string> listFields() { return {ArticleProjects.begin(), ArticleProjects.end()}; }

// Consumes the source record. The markup is stripped before the entry is fingerprinted, so an edit
// that changes markup but leaves the same plain text does not by itself change the text compared.
search::Entry toEntry(repo::IndexSource&& s) {
    return {.id = std::move(s.id),
            .cid = std::move(s.cid),
            .title = std::move(s.title),
            .summary = std::move(s.summary),
            .text = search::StripMarkup(s.content),
            .item = std::move(s.item)};
}

}  // namespace

class SiteSearch {
public:
    SiteSearch(conf::SearchConf conf, std::shared_ptr<db::MongoDB> mongo)
        : conf_(std::move(conf)), mongo_(std::move(mongo)), thread_([this] { run(); }) {}

    // The flag is set under the mutex so the thread cannot miss it between testing its wait
    // condition and going to sleep. stop_ is tested between turns, so the join can last as long as
    // a rescan already under way.
    ~SiteSearch() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // Passes the id alone; the thread reads the record later. Call it after the database write has
    // taken effect, or the old state may be indexed. Repeated touches of one id before the thread
    // takes them collapse into one update.
    void Touch(const std::string& id) {
        {
            std::lock_guard lock(mu_);
            touched_.insert(id);
        }
        cv_.notify_all();
    }

    void Rescan() {
        {
            std::lock_guard lock(mu_);
            rescanNow_ = true;
        }
        cv_.notify_all();
    }

    bool Ready() const { return ready_.load(); }

    // Holding a shared pointer keeps the index alive for the whole query even if the thread drops
    // it meanwhile. A refusal because the index is not ready is not counted as a failure.
    Result<search::Page> Find(const search::Query& q) const {
        std::shared_ptr<search::Index> index = current();
        if (!index || !ready_.load()) return Fail(std::string(kNotReady));
        auto page = index->Find(q);
        if (!page) failures_.fetch_add(1);
        return page;
    }

    void AddMetrics(http::Metrics& m) {
        m.AddGauge("wren_search_ready", "1 once this copy's search index has been built",
                   [this] { return ready_.load() ? 1.0 : 0.0; });
        m.AddGauge("wren_search_documents", "records in this copy's search index", [this] {
            auto index = current();
            return index ? static_cast<double>(index->Count()) : 0.0;
        });
        m.AddCounter("wren_search_updates_total", "records put into or removed from the search index",
                     [this] { return static_cast<double>(updates_.load()); });
        m.AddCounter("wren_search_rescans_total", "whole rescans of the search index against the database",
                     [this] { return static_cast<double>(rescans_.load()); });
        m.AddCounter("wren_search_failures_total", "search index reads, writes and rescans that failed",
                     [this] { return static_cast<double>(failures_.load()); });
    }

private:
    std::shared_ptr<search::Index> current() const {
        std::lock_guard lock(indexMu_);
        return index_;
    }

    // Opens the folder's index; a fresh folder (or one lost while serving) is built whole
    // before the route answers from it.
    bool open() {
        // Folder errors are not examined here: if the folder could not be made, opening the index
        // in it reports the failure.
        std::error_code ec;
        std::filesystem::create_directories(conf_.Dir, ec);
        auto opened = search::Index::Open(conf_.Dir);
        // Just this one error wipes the folder. Other failures leave the files alone, as they do
        // not show that the contents are damaged.
        if (!opened && opened.error().code == search::Index::kUnreadable) {
            console::Println("search index in", conf_.Dir, "is unreadable: building it again");
            std::filesystem::remove_all(conf_.Dir, ec);
            std::filesystem::create_directories(conf_.Dir, ec);
            opened = search::Index::Open(conf_.Dir);
        }
        if (!opened) {
            log::Error(opened.error());
            console::Println("search index unavailable:", opened.error().Text());
            return false;
        }
        std::shared_ptr<search::Index> index = std::move(*opened);
        // An index completed in an earlier run serves at once, slightly stale until the first
        // rescan; a fresh or half-built one stays closed until the rescan has finished.
        ready_.store(index->Built());
        {
            std::lock_guard lock(indexMu_);
            index_ = index;
        }
        return true;
    }

    // Looks for a file inside the folder, so a folder that was emptied or recreated counts as lost
    // too.
    bool folderLost() const { return !std::filesystem::exists(std::filesystem::path(conf_.Dir) / "iamglass"); }

    // Puts every record whose stored form changed and removes those no longer stored.
    Status rescan(search::Index& index) {
        // Starts with the ids and fingerprints in the index and strikes off those the database
        // still has; what is left over must be removed. With A, B and C indexed, and the database
        // holding A unchanged, B edited and D new, B and D are put, C is removed, and changed ends
        // at 3.
        auto known = index.Fingerprints();
        if (!known) return std::unexpected(known.error());
        Status put;
        uint64_t changed = 0;
        auto read = repo::RepoIndexSources(
            repo::NewRepoSession(*mongo_), model::Article::kCollection, listFields(), [&](repo::IndexSource&& s) {
                search::Entry e = toEntry(std::move(s));
                auto it = known->find(e.id);
                const bool same = it != known->end() && it->second == search::Fingerprint(e);
                // Struck off even when unchanged or when an earlier put failed; `same` is worked
                // out first because erasing invalidates the iterator.
                if (it != known->end()) known->erase(it);
                // After the first failed put the remaining records are read but no longer written,
                // and that first error is the one returned.
                if (same || !put) return;
                put = index.Put(e);
                ++changed;
            });
        // Must come before the removals: after a read that broke off, the records not reached are
        // still in `known` and would be deleted from the index though they are stored.
        if (!read) return read;
        if (!put) return put;
        for (const auto& [id, hash] : *known) {
            if (Status removed = index.Remove(id); !removed) return removed;
            ++changed;
        }
        updates_.fetch_add(changed);
        rescans_.fetch_add(1);
        return index.Commit();
    }

    // The touched records as the database has them now; those that could not be read come back.
    std::set<std::string> apply(search::Index& index, std::set<std::string> ids) {
        std::set<std::string> retry;
        for (const std::string& id : ids) {
            auto found = repo::RepoIndexSource(repo::NewRepoSession(*mongo_), model::Article::kCollection, id,
                                               listFields());
            // Three outcomes: a failed read becomes an error and leaves the index entry as it is,
            // a record found is put, and a record no longer stored is removed. Treating a failed
            // read as absence would drop live articles from the search.
            Status st = !found   ? Status(std::unexpected(found.error()))
                        : *found ? index.Put(toEntry(std::move(**found)))
                                 : index.Remove(id);
            if (!st) {
                failures_.fetch_add(1);
                log::Error("search index update of", id, st.error());
                retry.insert(id);
            } else {
                updates_.fetch_add(1);
            }
        }
        // One commit for the whole set, rather than one per record.
        if (Status st = index.Commit(); !st) {
            failures_.fetch_add(1);
            log::Error(st.error());
        }
        return retry;
    }

    // Each turn goes in a fixed order: check or open the folder, retry failed ids, take over what
    // the writers left, apply it, rescan if due, then sleep. mu_ is held for the stop test, the
    // takeover and the wait, and released around database and index work, so a content write
    // calling Touch does not wait for a rescan.
    void run() {
        using Clock = std::chrono::steady_clock;
        // At least one second, so a setting of 0 or less does not make the rescan due on every
        // turn.
        const auto period = std::chrono::seconds(std::max<int64_t>(1, conf_.RescanSecond));
        bool opened = false;
        bool caughtUp = false;
        Clock::time_point nextRescan = Clock::now();
        // The far end of the clock stands for no retry pending, which lets the value go straight
        // into the minimum that sets the wake-up time.
        Clock::time_point nextRetry = Clock::time_point::max();
        std::set<std::string> retry;
        std::unique_lock lock(mu_);
        while (!stop_) {
            lock.unlock();
            if (opened && folderLost()) {
                console::Println("search index folder", conf_.Dir, "is gone: building it again");
                {
                    std::lock_guard guard(indexMu_);
                    // Searches already running keep their own reference and finish on the old
                    // index; new ones are refused.
                    index_.reset();
                }
                ready_.store(false);
                opened = false;
            }
            if (!opened) {
                opened = open();
                caughtUp = false;
                // A newly opened index may have missed changes made while it was closed, so a
                // whole rescan is due in the same turn.
                nextRescan = Clock::now();
            }
            std::shared_ptr<search::Index> index = current();
            if (index && !retry.empty() && Clock::now() >= nextRetry) {
                retry = apply(*index, std::move(retry));
                nextRetry = retry.empty() ? Clock::time_point::max() : Clock::now() + kRetry;
            }
            lock.lock();
            std::set<std::string> ids = std::move(touched_);
            // A moved-from set is valid but its contents are unspecified; clearing it guarantees
            // that the ids just taken are not seen again.
            touched_.clear();
            const bool rescanDue = rescanNow_ || Clock::now() >= nextRescan;
            rescanNow_ = false;
            lock.unlock();
            // Ids taken while no index is open are dropped; the rescan that follows a successful
            // open picks those records up.
            if (index && !ids.empty()) {
                std::set<std::string> failed = apply(*index, std::move(ids));
                if (!failed.empty()) {
                    retry.merge(failed);
                    // Keeps the earlier time when older failures are already waiting, so a steady
                    // stream of new failures cannot keep pushing their retry back.
                    nextRetry = std::min(nextRetry, Clock::now() + kRetry);
                }
            }
            if (index && rescanDue) {
                const bool wasBuilt = index->Built();
                Status st = rescan(*index);
                // Marked after a complete rescan has been committed, so a process stopped halfway
                // through the first build does not serve the partial index at its next start.
                if (st && !wasBuilt) st = index->MarkBuilt();
                if (!st) {
                    failures_.fetch_add(1);
                    log::Error("search index rescan", st.error());
                } else {
                    if (!wasBuilt || !caughtUp)
                        console::Println("search index ready:", index->Count(), "articles in", conf_.Dir);
                    caughtUp = true;
                    ready_.store(true);
                }
                // Counted from the end of the rescan and set after a failure as well, so a failing
                // database is not rescanned in a tight loop.
                nextRescan = Clock::now() + period;
            }
            lock.lock();
            // With the next rescan 40 seconds away and no retry waiting, the thread wakes after 1
            // second to check its folder.
            const auto wake = std::min({nextRescan, nextRetry, Clock::now() + kFolderCheck});
            // The condition is tested before sleeping, so touches that arrived while the lock was
            // released are handled without a wait.
            cv_.wait_until(lock, wake, [this] { return stop_ || rescanNow_ || !touched_.empty(); });
        }
    }

    const conf::SearchConf conf_;
    const std::shared_ptr<db::MongoDB> mongo_;

    // Separate from mu_ and held just long enough to copy or swap the pointer, so searches and
    // writers do not hold each other up.
    mutable std::mutex indexMu_;
    std::shared_ptr<search::Index> index_;  // null while none could be opened
    std::atomic<bool> ready_{false};

    std::mutex mu_;  // guards what the writers hand over
    std::condition_variable cv_;
    std::set<std::string> touched_;
    bool rescanNow_ = false;
    bool stop_ = false;

    std::atomic<uint64_t> updates_{0};
    std::atomic<uint64_t> rescans_{0};
    mutable std::atomic<uint64_t> failures_{0};

    std::thread thread_;  // last: it starts once everything above is made
};

// The metric callbacks refer to the SiteSearch by bare pointer, so the object must outlive any
// reading of those metrics.
std::shared_ptr<SiteSearch> StartSiteSearch(const conf::SearchConf& conf, std::shared_ptr<db::MongoDB> mongo,
                                            http::Metrics& metrics) {
    if (!conf.Enabled || !mongo) return nullptr;
    auto s = std::make_shared<SiteSearch>(conf, std::move(mongo));
    s->AddMetrics(metrics);
    return s;
}

void SearchTouched(const Service& svc, const std::string& id) {
    if (svc.Search) svc.Search->Touch(id);
}

void SearchRescan(const Service& svc) {
    if (svc.Search) svc.Search->Rescan();
}

namespace {

// Each hit is the record's list item with its score, snippet and highlights after its own members.
void appendHit(std::string& out, const search::Hit& h) {
    // Drops the closing brace of the stored JSON object so that members can follow; the item must
    // therefore be a non-empty object text. {"a":1} continues with a comma, while {} has size 2
    // and continues without one.
    out.append(h.item, 0, h.item.size() - 1);
    out += h.item.size() > 2 ? R"(,"score":)" : R"("score":)";
    // Rounds to three decimals: 1.23456 becomes 1234.56, then 1235, then 1.235.
    json::AppendDouble(out, std::round(h.score * 1000) / 1000);
    out += R"(,"snippet":)";
    json::AppendString(out, h.snippet.text);
    out += R"(,"highlights":[)";
    for (size_t i = 0; i < h.snippet.marks.size(); ++i) {
        out += i ? ",[" : "[";
        out += std::to_string(h.snippet.marks[i].first) + "," + std::to_string(h.snippet.marks[i].second) + "]";
    }
    out += "]}";
}

Reply SiteSearchHandler(http::Context& c, ApiSession& s) {
    if (c.Query("resource").value_or("article") != "article") return Fail(std::string(kBadResource));
    const std::string text = c.Query("q").value_or("");
    // Counts code points rather than bytes, so text in a multi-byte script gets the same allowance
    // as ASCII.
    if (CountCharacters(text) > kMaxQueryCharacters)
        return Fail(fmt::format("q is longer than {} characters", kMaxQueryCharacters));
    search::Query q{.text = text};
    if (const auto cid = c.Query("cid"); cid && !cid->empty()) {
        const auto oid = db::ObjectId::FromHex(*cid);
        if (!oid) return Fail(std::string(kBadCid));
        // The parsed identifier is written back out, so the filter uses the canonical spelling
        // rather than the client's. An empty cid means no filter.
        q.cid = oid->Hex();
    }
    int64_t page = ParsePageParam(c.Query("page"), 1);
    int64_t size = ParsePageParam(c.Query("size"), 10);
    if (page < 1) page = 1;
    // A size below 1 falls back to 10 and one above 100 is cut to 100. Page 3 with size 20 then
    // gives offset 40.
    if (size < 1 || size > kMaxPageSize) size = size < 1 ? 10 : kMaxPageSize;
    q.offset = static_cast<uint64_t>((page - 1) * size);
    q.limit = static_cast<uint64_t>(size);

    SiteSearch* search = s.Svc->Search.get();
    if (!search || !search->Ready()) {
        // Only this route waits for the first build; the refusal is written here, as the stages write theirs.
        c.SetHeader("Retry-After", "5");
        WriteResult(c, 503, NewFailResultWithCode(std::string(kNotReady), 503));
        return {};
    }
    // The index can be dropped between the Ready() test above and this call; Find tests again and
    // returns an error, which is handled like a failed query.
    auto found = search->Find(q);
    if (!found) {
        log::Error("search", found.error());
        return found.error();
    }
    std::string out = R"({"list":[)";
    for (size_t i = 0; i < found->hits.size(); ++i) {
        if (i) out += ',';
        appendHit(out, found->hits[i]);
    }
    // Echoes page and size as corrected above, so a client that asked for size 500 sees the 100
    // actually used.
    out += R"(],"total":)" + std::to_string(found->total) + R"(,"page":)" + std::to_string(page) + R"(,"size":)" +
           std::to_string(size) + "}";
    return Ok(RawJson{std::move(out)});
}

}  // namespace

void Search(ApiRouter& root) { root.GETOnPool("/search", SiteSearchHandler); }

}  // namespace wren::api
