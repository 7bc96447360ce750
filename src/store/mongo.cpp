#include "store/mongo.hpp"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "fiber/fiber.hpp"
#include "store/async_stream.hpp"
#include "util/console.hpp"
#include "util/redact.hpp"

namespace wren::mongo {
namespace {

// The driver keeps its counters in a shared-memory file named after the process, made
// when the library loads, and uses only its mapping. The name goes as soon as this process
// starts, so no way of ending (a crash, a kill, a quick exit) leaves it behind for a later
// process given the same pid, which would meet it with a warning on standard error.
[[maybe_unused]] const bool kCountersUnnamed = [] {
    char name[32];
    std::snprintf(name, sizeof name, "/mongoc-%u", static_cast<unsigned>(::getpid()));
    ::shm_unlink(name);
    return true;
}();

void logHandler(mongoc_log_level_t level, const char* domain, const char* message, void*) {
    if (level >= MONGOC_LOG_LEVEL_INFO) return;  // info, debug and trace are noise for us
    // A destroyed client says goodbye with endSessions; a server without it (FerretDB) is no news.
    if (std::strstr(message, "\"endSessions\"") != nullptr) return;
    console::Println(mongoc_log_level_str(level), domain, redact::Scrub(message));
}
}  // namespace

void Init() {
    static std::once_flag once;
    std::call_once(once, [] {
        mongoc_log_set_handler(logHandler, nullptr);
        mongoc_init();
    });
}

// The driver quotes parts of its URL in its texts: registered secrets are masked here.
Error FromBson(const bson_error_t& e) { return Error(redact::Scrub(e.message), static_cast<int>(e.code)); }

void BsonDeleter::operator()(bson_t* b) const { bson_destroy(b); }

// One I/O thread's clients of one URL, kept by the thread's fiber scheduler.
class ThreadClients : public fiber::Local {
public:
    explicit ThreadClients(std::shared_ptr<const ClientLanes> lanes) : lanes_(std::move(lanes)) {}

    // In a fiber of this thread. Null only when a client cannot be made (the URL was
    // checked when the pool was made, so only for want of memory).
    mongoc_client_t* Pop(fiber::Fiber& f) {
        while (free_.empty() && made_ >= lanes_->MaxPerThread()) {
            waiting_.push_back(f.Prepare());
            if (!f.Suspend()) break;  // stopping: one more client beats hanging
        }
        if (!free_.empty()) {
            mongoc_client_t* c = free_.back().release();
            free_.pop_back();
            return c;
        }
        bson_error_t err;
        mongoc_client_t* c = mongoc_client_new_from_uri_with_error(lanes_->Uri(), &err);
        if (!c) return nullptr;
        mongoc_client_set_error_api(c, MONGOC_ERROR_API_VERSION_2);
        mongoc_client_set_stream_initiator(c, InitiateAsyncStream, nullptr);
        ++made_;
        return c;
    }

    void Push(mongoc_client_t* c) {
        free_.emplace_back(c);
        while (!waiting_.empty()) {
            const fiber::Waker w = waiting_.front();
            waiting_.pop_front();
            if (w.Waiting()) {
                w.Wake();
                break;
            }
        }
    }

private:
    std::shared_ptr<const ClientLanes> lanes_;
    std::vector<ClientPtr> free_;  // most recently used last: its socket is warm
    std::deque<fiber::Waker> waiting_;
    int32_t made_ = 0;
};

std::shared_ptr<const ClientLanes> ClientLanes::For(const mongoc_uri_t* uri) {
    if (mongoc_uri_get_tls(uri)) return nullptr;
    return std::make_shared<const ClientLanes>(UriPtr(mongoc_uri_copy(uri)));
}

ClientLanes::ClientLanes(UriPtr uri)
    : uri_(std::move(uri)), maxPerThread_(std::max(1, mongoc_uri_get_option_as_int32(uri_.get(), MONGOC_URI_MAXPOOLSIZE, 100))) {}

PooledClient::PooledClient(const Handle& h) {
    fiber::Fiber* f = h.Lanes ? fiber::Fiber::Current() : nullptr;
    if (f) {
        auto& lane = f->Home().Get<ThreadClients>(h.Lanes.get(), [&] { return std::make_unique<ThreadClients>(h.Lanes); });
        client_ = lane.Pop(*f);
        if (client_) {
            lane_ = &lane;
            return;
        }
    }
    pool_ = h.Client.get();
    client_ = mongoc_client_pool_pop(pool_);
}

PooledClient::~PooledClient() {
    if (!client_) return;
    if (lane_) lane_->Push(client_);
    else mongoc_client_pool_push(pool_, client_);
}

Collection Handle::GetCollection(const std::string& name) const {
    PooledClient c(*this);
    CollectionPtr coll(mongoc_client_get_collection(c.get(), Database.c_str(), name.c_str()));
    return Collection{std::move(c), std::move(coll)};
}

}  // namespace wren::mongo
