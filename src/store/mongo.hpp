#pragma once
// The libmongoc fence: one owner per C handle, shared by the configuration client (comm)
// and the document store (db).
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>

#include "store/handle.hpp"
#include "util/error.hpp"

namespace wren::mongo {

// The deleters as a table, one line each.
// clang-format off
struct UriDeleter { void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); } };
struct PoolDeleter { void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); } };
struct CollectionDeleter { void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); } };
struct CursorDeleter { void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); } };
struct ReadPrefsDeleter { void operator()(mongoc_read_prefs_t* r) const { mongoc_read_prefs_destroy(r); } };
struct DatabaseDeleter { void operator()(mongoc_database_t* d) const { mongoc_database_destroy(d); } };
struct ClientDeleter { void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); } };
struct ServerDescriptionDeleter {
    void operator()(mongoc_server_description_t* d) const { mongoc_server_description_destroy(d); }
};
struct JsonReaderDeleter { void operator()(bson_json_reader_t* r) const { bson_json_reader_destroy(r); } };
struct TextDeleter { void operator()(char* t) const { bson_free(t); } };
struct SessionDeleter { void operator()(mongoc_client_session_t* s) const { mongoc_client_session_destroy(s); } };
// clang-format on

using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;
using DatabasePtr = std::unique_ptr<mongoc_database_t, DatabaseDeleter>;
using ClientPtr = std::unique_ptr<mongoc_client_t, ClientDeleter>;  // a single client outside any pool
using ServerDescriptionPtr = std::unique_ptr<mongoc_server_description_t, ServerDescriptionDeleter>;
using JsonReaderPtr = std::unique_ptr<bson_json_reader_t, JsonReaderDeleter>;
using TextPtr = std::unique_ptr<char, TextDeleter>;  // text the driver allocated
using SessionPtr = std::unique_ptr<mongoc_client_session_t, SessionDeleter>;
using ReadPrefsPtr = std::unique_ptr<mongoc_read_prefs_t, ReadPrefsDeleter>;

// A bson_t on the stack: a reply the driver fills (it initialises it on every path, success
// or not), or a small document built in place without an allocation. The handle's one
// deleter ends it on every path.
struct StackBson {
    bson_t doc = BSON_INITIALIZER;
    StackBson() = default;
    StackBson(const StackBson&) = delete;
    StackBson& operator=(const StackBson&) = delete;
    ~StackBson() { BsonDeleter{}(&doc); }
    bson_t* get() { return &doc; }
};

// Initialises the driver once and routes its log through our console (debug and trace dropped).
void Init();

// Translates a driver error into ours, once, at the boundary; the code is the server's or driver's.
// An error that says the database could not be reached is counted (UnreachableCalls).
Error FromBson(const bson_error_t& e);

// Database calls of this thread that failed for want of a database (no server, the
// connection lost or timed out, the server shutting down or stepping down, no client free),
// counted since the thread began. A request compares it before and after to tell a
// database outage from a refusal; other fibers of the thread count here too.
uint64_t UnreachableCalls();

// What the URL says of the I/O threads' clients, with our defaults where it says nothing.
struct ClientLimits {
    int32_t maxClients;     // maxPoolSize (100): clients of all I/O threads together
    int32_t maxIdleMs;      // maxIdleTimeMS (300000): an idle client is closed after it; 0: never
    int32_t callTimeoutMs;  // socketTimeoutMS (10000): each socket wait, and each wait for a client
};
inline constexpr int32_t kDefaultMaxClients = 100;
inline constexpr int32_t kDefaultMaxIdleMs = 300000;
inline constexpr int32_t kDefaultCallTimeoutMs = 10000;
ClientLimits LimitsOf(const mongoc_uri_t* uri);

// Sets socketTimeoutMS to the default deadline when the URL does not give it, so that no
// database call waits on a silent server for the driver's own five minutes.
void SetCallDeadline(mongoc_uri_t* uri);

class ClientBudget;

// What lets requests use clients of their own I/O thread: the URL they are made from.
// Each I/O thread keeps its own free list (no lock), one client per request in flight on
// it, made on first need. All threads together hold at most maxClients: past that a
// request waits (its fiber suspended) for a client of its thread to come back, up to
// callTimeoutMs; a thread holding none, or one that waits while a client elsewhere is
// spare, gets the place of a client that closes elsewhere.
class ClientLanes {
public:
    // Null when the URL needs TLS (those connections stay with the pool's blocking I/O).
    static std::shared_ptr<const ClientLanes> For(const mongoc_uri_t* uri);
    explicit ClientLanes(UriPtr uri);
    ~ClientLanes();

    const mongoc_uri_t* Uri() const { return uri_.get(); }
    const ClientLimits& Limits() const { return limits_; }
    ClientBudget& Budget() const { return *budget_; }

private:
    UriPtr uri_;
    ClientLimits limits_;
    std::shared_ptr<ClientBudget> budget_;
};

class ThreadClients;

// A client held for a while; gives itself back on destruction, to the pool or to the free
// list of the I/O thread it came from.
class PooledClient {
public:
    explicit PooledClient(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
    // One of the current fiber's thread when `h` allows it, else one of the pool. Null
    // (with Why()) when none came back to the fiber's thread within the call deadline.
    explicit PooledClient(const Handle& h);
    ~PooledClient();
    PooledClient(const PooledClient&) = delete;
    PooledClient& operator=(const PooledClient&) = delete;
    PooledClient(PooledClient&& o) noexcept
        : pool_(o.pool_), lane_(o.lane_), client_(o.client_), why_(std::move(o.why_)) {
        o.client_ = nullptr;
    }
    mongoc_client_t* get() const { return client_; }
    const std::string& Why() const { return why_; }

private:
    mongoc_client_pool_t* pool_ = nullptr;
    ThreadClients* lane_ = nullptr;
    mongoc_client_t* client_ = nullptr;
    std::string why_;
};

// A collection together with the pooled client it belongs to (the client goes back last).
struct Collection {
    PooledClient client;
    CollectionPtr coll;
    mongoc_collection_t* get() const { return coll.get(); }
};

}  // namespace wren::mongo
