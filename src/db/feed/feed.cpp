#include "db/feed/feed.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "comm/nats.hpp"
#include "comm/nats_events.hpp"
#include "db/bson_util.hpp"
#include "db/model/record.hpp"
#include "fiber/fiber.hpp"
#include "log/log.hpp"
#include "store/mongo.hpp"
#include "util/console.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace wren::feed {
namespace {

constexpr std::string_view kHolds = "feed_holds";
constexpr std::string_view kFiles = "upload";  // the resource of stored files
constexpr std::string_view kOutbox = "feed_outbox";
constexpr std::string_view kCounter = "feed_counter";
constexpr int kDuplicateKey = 11000;
// A writer that finds its record held looks again this often, in its own fiber.
constexpr int64_t kHoldPollMicros = 10'000;
// Another copy's fresh event is left to that copy this long before this one sends it too.
constexpr int64_t kForeignGraceMillis = 2'000;
constexpr auto kPublishWait = std::chrono::milliseconds(5'000);
constexpr auto kSweepEvery = std::chrono::milliseconds(500);
constexpr int64_t kBatch = 256;

// Tests kill the process at one named point of the feed's work ("update:written",
// "publisher:published"), to show that no point loses or invents an event. Unset in
// every deployment.
void faultPoint(std::string_view who, std::string_view point) {
    static const char* const at = std::getenv("WREN_TEST_FEED_KILL");
    if (!at || !*at) return;
    const std::string_view want(at);
    if (want.size() == who.size() + 1 + point.size() && want.starts_with(who) && want[who.size()] == ':' &&
        want.ends_with(point))
        ::kill(::getpid(), SIGKILL);
}
void faultPoint(Op op, std::string_view point) { faultPoint(OpName(op), point); }

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string_view resourceOf(std::string_view collection) { return collection; }

// A stored document of a content collection as the record's public JSON.
template <model::Record R>
Result<std::string> publicJsonOf(const bson_t& doc) {
    R record{};
    if (Status st = model::DecodeBson(doc, record); !st) return Fail(std::move(st.error()));
    json::Writer w;
    model::WriteJson(w, record);
    return std::move(w.Out());
}

Result<std::string> publicJson(std::string_view collection, const bson_t& doc) {
    if (collection == model::Category::kCollection) return publicJsonOf<model::Category>(doc);
    if (collection == model::Article::kCollection) return publicJsonOf<model::Article>(doc);
    if (collection == model::Banner::kCollection) return publicJsonOf<model::Banner>(doc);
    if (collection == model::Report::kCollection) return publicJsonOf<model::Report>(doc);
    return Fail("the feed knows no collection " + std::string(collection));
}

std::string idOnlyJson(std::string_view id) {
    json::Writer w;
    w.BeginObject().Key("_id").String(id).EndObject();
    return std::move(w.Out());
}

// A stored file's state: its size and modification time, or "" when there is none.
std::string fileState(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return fmt::format("{}:{}.{}:{}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino);
}

std::string digestOf(const bson_t& doc) {
    return crypto::Hex(
        crypto::Sha256({reinterpret_cast<const char*>(bson_get_data(&doc)), static_cast<size_t>(doc.len)}));
}

int64_t iterInt(const bson_t& doc, const char* key) {
    bson_iter_t it;
    return bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_NUMBER(&it) ? bson_iter_as_int64(&it) : 0;
}
std::string iterText(const bson_t& doc, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return {};
    return std::string(db::IterUtf8(it));
}
bool iterBool(const bson_t& doc, const char* key) {
    bson_iter_t it;
    return bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_BOOL(&it) && bson_iter_bool(&it);
}
std::optional<db::ObjectId> iterOid(const bson_t& doc, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_OID(&it)) return std::nullopt;
    return db::FromBsonOid(*bson_iter_oid(&it));
}

mongo::BsonPtr keyFilter(std::string_view key) {
    mongo::BsonPtr f(bson_new());
    db::AppendUtf8(f.get(), "_id", key);
    return f;
}

// What a hold says of the write it guards.
struct Hold {
    std::string Key;  // "<collection>:<record id>"
    std::string Collection;
    std::string RecordId;
    db::ObjectId Nonce;  // names the write: the event's id and outbox key derive from it
    Op Operation = Op::Create;
    std::optional<std::string> Caller;
    int64_t At = 0;     // when the write began (wall clock, ms)
    int64_t Lease = 0;  // until when the writer answers for it
    // An update's or delete's hold is armed once it notes the record's state before the
    // write, which is sent only after that: an unarmed hold never saw its write go out.
    bool Armed = false;
    std::string Before;    // digest of the record before an update
    bool Existed = false;  // whether a deleted record was there before
    std::string File;      // a stored file's place on disk
    std::string Record;    // a stored file's public JSON
};

void appendHold(bson_t* doc, const Hold& h) {
    db::AppendUtf8(doc, "_id", h.Key);
    db::AppendUtf8(doc, "collection", h.Collection);
    db::AppendUtf8(doc, "recordId", h.RecordId);
    db::AppendOid(doc, "n", h.Nonce);
    BSON_APPEND_INT32(doc, "op", static_cast<int32_t>(h.Operation));
    if (h.Caller) db::AppendUtf8(doc, "caller", *h.Caller);
    BSON_APPEND_INT64(doc, "at", h.At);
    BSON_APPEND_INT64(doc, "lease", h.Lease);
    BSON_APPEND_BOOL(doc, "armed", h.Armed);
    db::AppendUtf8(doc, "before", h.Before);
    BSON_APPEND_BOOL(doc, "existed", h.Existed);
    if (!h.File.empty()) db::AppendUtf8(doc, "file", h.File);
    if (!h.Record.empty()) db::AppendUtf8(doc, "record", h.Record);
}

std::optional<Hold> readHold(const bson_t& doc) {
    Hold h;
    h.Key = iterText(doc, "_id");
    h.Collection = iterText(doc, "collection");
    h.RecordId = iterText(doc, "recordId");
    auto n = iterOid(doc, "n");
    if (h.Key.empty() || !n) return std::nullopt;
    h.Nonce = *n;
    h.Operation = static_cast<Op>(std::clamp<int64_t>(iterInt(doc, "op"), 0, 2));
    bson_iter_t it;
    if (bson_iter_init_find(&it, &doc, "caller") && BSON_ITER_HOLDS_UTF8(&it)) h.Caller = std::string(db::IterUtf8(it));
    h.At = iterInt(doc, "at");
    h.Lease = iterInt(doc, "lease");
    h.Armed = iterBool(doc, "armed");
    h.Before = iterText(doc, "before");
    h.Existed = iterBool(doc, "existed");
    h.File = iterText(doc, "file");
    h.Record = iterText(doc, "record");
    return h;
}

// The collection through the handle: on a request's fiber one of its thread's clients,
// on the publisher's thread one of the pool.
Result<mongo::Collection> coll(const mongo::Handle& h, std::string_view name) {
    return h.GetCollection(std::string(name));
}

// The whole stored document with that identifier, if any.
Result<std::optional<mongo::BsonPtr>> readRecord(const mongo::Handle& h, std::string_view collection,
                                                 std::string_view id) {
    auto c = coll(h, collection);
    if (!c) return Fail(std::move(c.error()));
    mongo::BsonPtr filter(bson_new());
    db::AppendOid(filter.get(), "_id", db::ObjectId::Parse(id));
    mongo::StackBson opts;
    BSON_APPEND_INT64(opts.get(), "limit", 1);
    BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
    mongo::CursorPtr cursor(mongoc_collection_find_with_opts(c->get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    std::optional<mongo::BsonPtr> found;
    if (mongoc_cursor_next(cursor.get(), &doc)) found.emplace(bson_copy(doc));
    bson_error_t err;
    if (mongoc_cursor_error(cursor.get(), &err)) return Fail(mongo::FromBson(err));
    return found;
}

// The next content version: one counter for the whole database, so versions ascend in
// the order their writes took them.
Result<int64_t> nextVersion(const mongo::Handle& h) {
    for (int attempt = 0;; ++attempt) {
        auto c = coll(h, kCounter);
        if (!c) return Fail(std::move(c.error()));
        auto query = keyFilter("content");
        mongo::BsonPtr update(bson_new());
        bson_t inc;
        BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$inc", &inc);
        BSON_APPEND_INT64(&inc, "v", 1);
        bson_append_document_end(update.get(), &inc);
        mongo::StackBson reply;
        bson_error_t err;
        if (!mongoc_collection_find_and_modify(c->get(), query.get(), nullptr, update.get(), nullptr, false, true, true,
                                               reply.get(), &err)) {
            // Two first uses at once: one upsert loses on the key and the next try finds the counter.
            if (err.code == kDuplicateKey && attempt == 0) continue;
            return Fail(mongo::FromBson(err));
        }
        bson_iter_t it, value;
        if (bson_iter_init_find(&it, reply.get(), "value") && BSON_ITER_HOLDS_DOCUMENT(&it) &&
            bson_iter_recurse(&it, &value) && bson_iter_find(&value, "v") && BSON_ITER_HOLDS_NUMBER(&value)) {
            return bson_iter_as_int64(&value);
        }
        return Fail("the content version counter gave no value");
    }
}

}  // namespace

std::string_view OpName(Op op) {
    switch (op) {
        case Op::Create: return "create";
        case Op::Update: return "update";
        case Op::Delete: return "delete";
    }
    return "update";
}

std::string EventSubject(std::string_view prefix, std::string_view resource, Op op) {
    std::string s(prefix);
    s += '.';
    s += resource;
    s += '.';
    s += OpName(op);
    return s;
}

std::string EventId(std::string_view resource, std::string_view recordId, Op op, std::string_view write) {
    std::string s(resource);
    s += ':';
    s += recordId;
    s += ':';
    s += OpName(op);
    s += ':';
    s += write;
    return s;
}

std::string EventBody(const Event& e, int64_t unixMillis, const std::optional<std::string>& caller,
                      std::string_view record) {
    json::Writer w;
    w.BeginObject();
    w.Key("id").String(e.Id);
    w.Key("resource").String(e.Resource);
    w.Key("op").String(OpName(e.Operation));
    w.Key("recordId").String(e.RecordId);
    // Always three digits of milliseconds, so that the texts sort as the times do.
    const int64_t secs = unixMillis >= 0 ? unixMillis / 1000 : (unixMillis - 999) / 1000;
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    w.Key("time").String(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, unixMillis - secs * 1000));
    w.Key("caller");
    if (caller) w.String(*caller);
    else w.Null();
    w.Key("version").Int(e.Version);
    w.Key("record").Raw(record);
    w.EndObject();
    return std::move(w.Out());
}

struct Feed::Impl {
    std::shared_ptr<const db::MongoDB> mongo;
    std::shared_ptr<comm::NatsBus> bus;
    conf::FeedConf conf;
    int64_t replicas = 1;
    std::string owner = db::ObjectId::Generate().Hex();  // this copy, in its outbox entries
    std::vector<Listener> listeners;

    std::mutex mu;
    std::condition_variable wake;
    bool poked = false;
    std::atomic<bool> stop{false};
    std::thread publisher;

    std::atomic<int64_t> depth{0};
    std::atomic<int64_t> oldestAt{0};
    std::atomic<uint64_t> published{0};

    int64_t leaseMillis() const { return std::max<int64_t>(conf.LeaseSecond, 1) * 1000; }

    void poke() {
        {
            std::lock_guard lock(mu);
            poked = true;
        }
        wake.notify_one();
    }

    // ---- the writer's side ----

    // Takes the record's hold, waiting while a live writer has it and settling one whose
    // writer is gone. Fails when the record stays held past a lease.
    Status take(const mongo::Handle& h, Hold& hold) {
        const int64_t giveUp = nowMillis() + leaseMillis() + 5'000;
        for (;;) {
            hold.At = nowMillis();
            hold.Lease = hold.At + leaseMillis();
            auto c = coll(h, kHolds);
            if (!c) return Fail(std::move(c.error()));
            mongo::BsonPtr doc(bson_new());
            appendHold(doc.get(), hold);
            bson_error_t err;
            const bool inserted = mongoc_collection_insert_one(c->get(), doc.get(), nullptr, nullptr, &err);
            if (inserted) {
                faultPoint(hold.Operation, "held");
                return {};
            }
            if (err.code != kDuplicateKey) return Fail(mongo::FromBson(err));
            auto held = readHoldDoc(h, hold.Key);
            if (!held) return Fail(std::move(held.error()));
            if (*held && (*held)->Lease < nowMillis()) {
                if (Status settled = settle(h, **held); !settled) return settled;
                continue;
            }
            if (nowMillis() > giveUp) return Fail("the record is held by another write: " + hold.Key);
            fiber::SleepFor(kHoldPollMicros);
        }
    }

    Result<std::optional<Hold>> readHoldDoc(const mongo::Handle& h, const std::string& key) {
        auto c = coll(h, kHolds);
        if (!c) return Fail(std::move(c.error()));
        auto filter = keyFilter(key);
        mongo::CursorPtr cursor(mongoc_collection_find_with_opts(c->get(), filter.get(), nullptr, nullptr));
        const bson_t* doc = nullptr;
        std::optional<Hold> found;
        if (mongoc_cursor_next(cursor.get(), &doc)) found = readHold(*doc);
        bson_error_t err;
        if (mongoc_cursor_error(cursor.get(), &err)) return Fail(mongo::FromBson(err));
        return found;
    }

    // Notes the state before the write in the hold, which arms it.
    Status arm(const mongo::Handle& h, Hold& hold) {
        auto c = coll(h, kHolds);
        if (!c) return Fail(std::move(c.error()));
        auto filter = keyFilter(hold.Key);
        db::AppendOid(filter.get(), "n", hold.Nonce);
        hold.Armed = true;
        mongo::BsonPtr update(bson_new());
        bson_t set;
        BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
        BSON_APPEND_BOOL(&set, "armed", true);
        BSON_APPEND_INT32(&set, "op", static_cast<int32_t>(hold.Operation));
        db::AppendUtf8(&set, "before", hold.Before);
        BSON_APPEND_BOOL(&set, "existed", hold.Existed);
        bson_append_document_end(update.get(), &set);
        mongo::StackBson reply;
        bson_error_t err;
        if (!mongoc_collection_update_one(c->get(), filter.get(), update.get(), nullptr, reply.get(), &err))
            return Fail(mongo::FromBson(err));
        if (iterInt(*reply.get(), "matchedCount") != 1) return Fail("the hold of " + hold.Key + " was lost");
        faultPoint(hold.Operation, "armed");
        return {};
    }

    Status release(const mongo::Handle& h, const Hold& hold) {
        auto c = coll(h, kHolds);
        if (!c) return Fail(std::move(c.error()));
        auto filter = keyFilter(hold.Key);
        db::AppendOid(filter.get(), "n", hold.Nonce);
        bson_error_t err;
        if (!mongoc_collection_delete_one(c->get(), filter.get(), nullptr, nullptr, &err))
            return Fail(mongo::FromBson(err));
        return {};
    }

    // Puts the write's event in the outbox, keyed by the write, so that a second try
    // (a writer and a settler both) leaves one entry.
    Status enqueue(const mongo::Handle& h, const Hold& hold, const std::optional<mongo::BsonPtr>& after) {
        auto version = nextVersion(h);
        if (!version) return Fail(std::move(version.error()));
        std::string record;
        if (hold.Collection == kFiles) {
            record = hold.Record;
        } else if (hold.Operation == Op::Delete) {
            record = idOnlyJson(hold.RecordId);
        } else {
            auto json = publicJson(hold.Collection, **after);
            if (!json) return Fail(std::move(json.error()));
            record = std::move(*json);
        }
        Event e;
        e.Resource = std::string(resourceOf(hold.Collection));
        e.Operation = hold.Operation;
        e.RecordId = hold.RecordId;
        e.Version = *version;
        e.Id = EventId(e.Resource, e.RecordId, e.Operation, hold.Nonce.Hex());
        e.Subject = EventSubject(conf.Subject, e.Resource, e.Operation);
        e.Body = EventBody(e, hold.At, hold.Caller, record);

        auto c = coll(h, kOutbox);
        if (!c) return Fail(std::move(c.error()));
        mongo::BsonPtr doc(bson_new());
        db::AppendOid(doc.get(), "_id", hold.Nonce);
        BSON_APPEND_INT64(doc.get(), "v", e.Version);
        db::AppendUtf8(doc.get(), "hold", hold.Key);
        db::AppendUtf8(doc.get(), "subject", e.Subject);
        db::AppendUtf8(doc.get(), "msgId", e.Id);
        db::AppendUtf8(doc.get(), "body", e.Body);
        db::AppendUtf8(doc.get(), "owner", owner);
        BSON_APPEND_INT64(doc.get(), "at", nowMillis());
        bson_error_t err;
        if (!mongoc_collection_insert_one(c->get(), doc.get(), nullptr, nullptr, &err)) {
            if (err.code == kDuplicateKey) return {};  // settled already by another copy
            return Fail(mongo::FromBson(err));
        }
        for (const Listener& l : listeners) l(e);
        return {};
    }

    // A hold whose writer is gone (or whose write failed): the record's state says whether
    // the write happened; if it did, its event goes to the outbox, and the hold goes.
    Status settle(const mongo::Handle& h, const Hold& hold) {
        if (hold.Collection == kFiles) {
            if (hold.Armed && fileState(hold.File) != hold.Before) {
                if (Status st = enqueue(h, hold, std::nullopt); !st) return st;
            }
            if (Status st = release(h, hold); !st) return st;
            poke();
            return {};
        }
        auto record = readRecord(h, hold.Collection, hold.RecordId);
        if (!record) return Fail(std::move(record.error()));
        bool happened = false;
        if (hold.Armed) switch (hold.Operation) {
                case Op::Create: happened = record->has_value(); break;
                case Op::Update: happened = record->has_value() && digestOf(***record) != hold.Before; break;
                case Op::Delete: happened = hold.Existed && !record->has_value(); break;
            }
        if (happened) {
            if (Status st = enqueue(h, hold, *record); !st) return st;
        }
        if (Status st = release(h, hold); !st) return st;
        poke();
        return {};
    }

    Hold newHold(std::string_view collection, std::string_view id, Op op, const std::optional<std::string>& caller) {
        Hold h;
        h.Armed = op == Op::Create;  // a create's state before is known: no record
        h.Collection = std::string(collection);
        h.RecordId = std::string(id);
        h.Key = h.Collection + ":" + h.RecordId;
        h.Nonce = db::ObjectId::Generate();
        h.Operation = op;
        h.Caller = caller;
        return h;
    }

    // After a write whose outcome is known: its event when it changed the record, then the
    // hold goes. A failure here leaves the hold to be settled once its lease is over.
    Status finish(const mongo::Handle& h, const Hold& hold, bool changed, const std::optional<mongo::BsonPtr>& after) {
        faultPoint(hold.Operation, "written");
        if (changed) {
            if (Status st = enqueue(h, hold, after); !st) return st;
        }
        faultPoint(hold.Operation, "queued");
        Status st = release(h, hold);
        if (changed) poke();
        return st;
    }

    // A write that failed may still have reached the database: settled at once if the
    // database answers, else by a publisher once the lease is over.
    void afterFailure(const mongo::Handle& h, const Hold& hold) {
        if (Status st = settle(h, hold); !st)
            log::Errorf("feed: the hold {} is left to its lease: {}", hold.Key, st.error().Text());
    }

    // ---- the publisher's side (its own thread; blocking calls are its to make) ----

    void run() {
        std::optional<comm::EventPublisher> pub;
        auto nextSweep = std::chrono::steady_clock::now();
        while (!stop.load()) {
            {
                std::unique_lock lock(mu);
                wake.wait_until(lock, nextSweep, [this] { return poked || stop.load(); });
                poked = false;
            }
            if (stop.load()) return;
            // A poke (this copy's write) sends the outbox; the sweep also settles stale holds
            // and looks at the outbox for the metrics, and retries what failed.
            const bool sweep = std::chrono::steady_clock::now() >= nextSweep;
            if (sweep) nextSweep = std::chrono::steady_clock::now() + kSweepEvery;
            if (!pub) {
                if (!streamMade) {
                    if (!makeStream()) continue;
                }
                auto made = comm::EventPublisher::Make(*bus);
                if (!made) continue;
                pub.emplace(std::move(*made));
            }
            if (sweep) settleStale();
            publishPending(*pub);
            if (sweep) look();
        }
    }

    bool streamMade = false;
    Status makeStreamStatus() {
        const comm::EventStreamConfig stream{conf.Stream, conf.Subject + ".>", replicas,
                                             std::chrono::seconds(std::max<int64_t>(conf.DuplicateWindowSecond, 1)),
                                             std::chrono::hours(std::max<int64_t>(conf.MaxAgeHour, 0))};
        if (Status st = comm::EnsureEventStream(*bus, stream); !st)
            return Fail(Error::Wrap("making the event stream " + stream.Name, std::move(st.error())));
        streamMade = true;
        return {};
    }
    bool streamWarned = false;  // a failure is logged once until the stream is made
    bool makeStream() {
        Status st = makeStreamStatus();
        if (!st && !streamWarned) log::Errorf("feed: {}", st.error().Text());
        streamWarned = !st;
        return static_cast<bool>(st);
    }

    void settleStale() {
        auto c = coll(*mongo, kHolds);
        if (!c) return;
        mongo::BsonPtr filter(bson_new());
        bson_t lt;
        BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "lease", &lt);
        BSON_APPEND_INT64(&lt, "$lt", nowMillis());
        bson_append_document_end(filter.get(), &lt);
        std::vector<Hold> stale;
        {
            mongo::CursorPtr cursor(mongoc_collection_find_with_opts(c->get(), filter.get(), nullptr, nullptr));
            const bson_t* doc = nullptr;
            while (mongoc_cursor_next(cursor.get(), &doc)) {
                if (auto h = readHold(*doc)) stale.push_back(std::move(*h));
            }
        }
        for (const Hold& h : stale) {
            if (Status st = settle(*mongo, h); !st)
                log::Errorf("feed: settling the hold {} failed: {}", h.Key, st.error().Text());
        }
    }

    struct Pending {
        db::ObjectId id;
        std::string hold, subject, msgId, body, owner;
        int64_t at = 0;
    };

    void publishPending(comm::EventPublisher& pub) {
        auto c = coll(*mongo, kOutbox);
        if (!c) return;
        std::vector<Pending> batch;
        {
            mongo::StackBson filter;
            mongo::StackBson opts;
            bson_t sort;
            BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
            BSON_APPEND_INT32(&sort, "v", 1);
            bson_append_document_end(opts.get(), &sort);
            BSON_APPEND_INT64(opts.get(), "limit", kBatch);
            mongo::CursorPtr cursor(mongoc_collection_find_with_opts(c->get(), filter.get(), opts.get(), nullptr));
            const bson_t* doc = nullptr;
            while (mongoc_cursor_next(cursor.get(), &doc)) {
                auto id = iterOid(*doc, "_id");
                if (!id) continue;
                batch.push_back({*id, iterText(*doc, "hold"), iterText(*doc, "subject"), iterText(*doc, "msgId"),
                                 iterText(*doc, "body"), iterText(*doc, "owner"), iterInt(*doc, "at")});
            }
        }
        // Per record in version order: a record whose earlier event waits (another copy's,
        // still fresh, or one that failed) has its later ones wait too.
        std::set<std::string> waiting;
        std::vector<db::ObjectId> done;
        const int64_t now = nowMillis();
        for (const Pending& p : batch) {
            if (waiting.contains(p.hold)) continue;
            if (p.owner != owner && now - p.at < kForeignGraceMillis) {
                waiting.insert(p.hold);
                continue;
            }
            if (Status st = pub.Publish(p.subject, p.body, p.msgId, kPublishWait); !st) {
                waiting.insert(p.hold);
                continue;
            }
            done.push_back(p.id);
            published.fetch_add(1, std::memory_order_relaxed);
        }
        if (done.empty()) return;
        faultPoint("publisher", "published");
        mongo::BsonPtr filter(bson_new());
        bson_t in, list;
        BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &in);
        BSON_APPEND_ARRAY_BEGIN(&in, "$in", &list);
        for (size_t i = 0; i < done.size(); ++i) db::AppendOid(&list, std::to_string(i), done[i]);
        bson_append_array_end(&in, &list);
        bson_append_document_end(filter.get(), &in);
        bson_error_t err;
        if (!mongoc_collection_delete_many(c->get(), filter.get(), nullptr, nullptr, &err))
            log::Errorf("feed: published events stay in the outbox (sent again, dropped as repeats): {}",
                        mongo::FromBson(err).Text());
    }

    // The outbox's depth and its oldest entry, for the metrics.
    void look() {
        auto c = coll(*mongo, kOutbox);
        if (!c) return;
        mongo::StackBson filter;
        bson_error_t err;
        const int64_t n = mongoc_collection_count_documents(c->get(), filter.get(), nullptr, nullptr, nullptr, &err);
        if (n < 0) return;
        depth.store(n);
        if (n == 0) {
            oldestAt.store(0);
            return;
        }
        mongo::StackBson opts;
        bson_t sort;
        BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
        BSON_APPEND_INT32(&sort, "at", 1);
        bson_append_document_end(opts.get(), &sort);
        BSON_APPEND_INT64(opts.get(), "limit", 1);
        mongo::CursorPtr cursor(mongoc_collection_find_with_opts(c->get(), filter.get(), opts.get(), nullptr));
        const bson_t* doc = nullptr;
        if (mongoc_cursor_next(cursor.get(), &doc)) oldestAt.store(iterInt(*doc, "at"));
    }
};

Feed::Feed(std::shared_ptr<const db::MongoDB> mongo, std::shared_ptr<comm::NatsBus> bus, conf::FeedConf conf,
           int64_t streamReplicas)
    : impl_(std::make_unique<Impl>()) {
    impl_->mongo = std::move(mongo);
    impl_->bus = std::move(bus);
    impl_->conf = std::move(conf);
    impl_->replicas = streamReplicas;
}

Feed::~Feed() {
    impl_->stop.store(true);
    impl_->poke();
    if (impl_->publisher.joinable()) impl_->publisher.join();
}

void Feed::AddListener(Listener l) { impl_->listeners.push_back(std::move(l)); }

const conf::FeedConf& Feed::Conf() const { return impl_->conf; }

Status Feed::Start() {
    // Without its stream (a bus node down, say) the copy still serves: the events wait in
    // the outbox and the publisher makes the stream when it can.
    Status made = impl_->makeStreamStatus();
    impl_->publisher = std::thread([impl = impl_.get()] { impl->run(); });
    return made;
}

OutboxStats Feed::Stats() const {
    OutboxStats s;
    s.Depth = impl_->depth.load();
    const int64_t at = impl_->oldestAt.load();
    if (s.Depth > 0 && at > 0) s.OldestSeconds = std::max<double>(0, static_cast<double>(nowMillis() - at) / 1000.0);
    s.Published = impl_->published.load();
    return s;
}

Result<std::string> Feed::Insert(const repo::RepoSession& s, std::string_view collection,
                                 const std::optional<std::string>& caller, const repo::Encoder& encode) {
    // The identifier is chosen first, so that the hold names the record before it exists.
    mongo::BsonPtr fields(bson_new());
    encode(fields.get());
    db::ObjectId id;
    mongo::BsonPtr doc(bson_new());
    bson_iter_t it;
    if (bson_iter_init_find(&it, fields.get(), "_id") && BSON_ITER_HOLDS_OID(&it)) {
        id = db::FromBsonOid(*bson_iter_oid(&it));
        bson_concat(doc.get(), fields.get());
    } else {
        id = db::ObjectId::Generate();
        db::AppendOid(doc.get(), "_id", id);
        bson_concat(doc.get(), fields.get());
    }
    Hold hold = impl_->newHold(collection, id.Hex(), Op::Create, caller);
    if (Status st = impl_->take(s.Client, hold); !st) return Fail(std::move(st.error()));
    auto added = repo::RepoAddDoc(s, collection, *doc);
    if (!added) {
        impl_->afterFailure(s.Client, hold);
        return added;
    }
    std::optional<mongo::BsonPtr> after(mongo::BsonPtr(bson_copy(doc.get())));
    if (Status st = impl_->finish(s.Client, hold, true, after); !st)
        log::Errorf("feed: the event of {} waits for its lease: {}", hold.Key, st.error().Text());
    return added;
}

Status Feed::StoreFile(const repo::RepoSession& s, std::string_view path, const std::string& file,
                       const std::optional<std::string>& caller, std::string record,
                       const std::function<Status()>& store) {
    Hold hold = impl_->newHold(kFiles, path, Op::Create, caller);
    hold.Armed = false;  // armed once the file's state before is noted
    hold.File = file;
    hold.Record = std::move(record);
    // The file's state before is read under the hold, so no other upload of the same path
    // changes it meanwhile.
    if (Status st = impl_->take(s.Client, hold); !st) return st;
    hold.Before = fileState(file);
    hold.Operation = hold.Before.empty() ? Op::Create : Op::Update;
    if (Status st = impl_->arm(s.Client, hold); !st) {
        (void)impl_->release(s.Client, hold);
        return st;
    }
    if (Status st = store(); !st) {
        impl_->afterFailure(s.Client, hold);
        return st;
    }
    if (Status st = impl_->finish(s.Client, hold, true, std::nullopt); !st)
        log::Errorf("feed: the event of {} waits for its lease: {}", hold.Key, st.error().Text());
    return {};
}

namespace {

// An update of one record under its hold, whatever the write (a $set, a whole replace).
Result<repo::UpdateSummary> updateUnderHold(Feed::Impl& impl, const repo::RepoSession& s, std::string_view collection,
                                            const std::optional<std::string>& caller, std::string_view id,
                                            const std::function<Result<repo::UpdateSummary>()>& write) {
    Hold hold = impl.newHold(collection, db::ObjectId::Parse(id).Hex(), Op::Update, caller);
    if (Status st = impl.take(s.Client, hold); !st) return Fail(std::move(st.error()));
    // The state before, read under the hold, tells a settler whether the update happened.
    auto before = readRecord(s.Client, collection, hold.RecordId);
    if (!before) {
        (void)impl.release(s.Client, hold);
        return Fail(std::move(before.error()));
    }
    if (!before->has_value()) {
        // Nothing to update: the write matches nothing, as it would without the feed.
        (void)impl.release(s.Client, hold);
        return write();
    }
    hold.Before = digestOf(***before);
    if (Status st = impl.arm(s.Client, hold); !st) {
        (void)impl.release(s.Client, hold);
        return Fail(std::move(st.error()));
    }
    auto updated = write();
    if (!updated) {
        impl.afterFailure(s.Client, hold);
        return updated;
    }
    std::optional<mongo::BsonPtr> after;
    bool changed = updated->ModifiedCount > 0;
    if (changed) {
        auto read = readRecord(s.Client, collection, hold.RecordId);
        if (!read || !read->has_value()) {
            // The state after is unknown: the hold's lease settles it.
            log::Errorf("feed: the update of {} is settled at its lease", hold.Key);
            return updated;
        }
        after = std::move(*read);
    }
    if (Status st = impl.finish(s.Client, hold, changed, after); !st)
        log::Errorf("feed: the event of {} waits for its lease: {}", hold.Key, st.error().Text());
    return updated;
}

}  // namespace

Result<repo::UpdateSummary> Feed::UpdateSet(const repo::RepoSession& s, std::string_view collection,
                                            const std::optional<std::string>& caller, std::string_view id,
                                            const repo::Encoder& encode, const repo::Map& unchanged) {
    return updateUnderHold(*impl_, s, collection, caller, id,
                           [&] { return repo::RepoUpdateSetDoc(s, collection, id, encode, unchanged); });
}

Result<repo::UpdateSummary> Feed::Replace(const repo::RepoSession& s, std::string_view collection,
                                          const std::optional<std::string>& caller, std::string_view id,
                                          const repo::Encoder& encode) {
    return updateUnderHold(*impl_, s, collection, caller, id,
                           [&] { return repo::RepoReplaceDoc(s, collection, id, encode); });
}

Result<repo::DeleteSummary> Feed::Delete(const repo::RepoSession& s, std::string_view collection,
                                         const std::optional<std::string>& caller, std::string_view id) {
    Hold hold = impl_->newHold(collection, db::ObjectId::Parse(id).Hex(), Op::Delete, caller);
    if (Status st = impl_->take(s.Client, hold); !st) return Fail(std::move(st.error()));
    auto before = readRecord(s.Client, collection, hold.RecordId);
    if (!before) {
        (void)impl_->release(s.Client, hold);
        return Fail(std::move(before.error()));
    }
    if (!before->has_value()) {
        (void)impl_->release(s.Client, hold);
        return repo::RepoDeleteDoc(s, collection, id);
    }
    hold.Existed = true;
    if (Status st = impl_->arm(s.Client, hold); !st) {
        (void)impl_->release(s.Client, hold);
        return Fail(std::move(st.error()));
    }
    auto deleted = repo::RepoDeleteDoc(s, collection, id);
    if (!deleted) {
        impl_->afterFailure(s.Client, hold);
        return deleted;
    }
    if (Status st = impl_->finish(s.Client, hold, deleted->DeletedCount > 0, std::nullopt); !st)
        log::Errorf("feed: the event of {} waits for its lease: {}", hold.Key, st.error().Text());
    return deleted;
}

}  // namespace wren::feed
