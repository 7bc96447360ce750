#pragma once
// What of the MongoDB driver other layers may hold without seeing its headers: a
// document owner and the pool handle. Reading or building documents, and every other
// driver call, needs store/mongo.hpp, which only comm and db sources include.
#include <memory>
#include <string>

#include "util/error.hpp"

// The driver's own type names (the same declarations its headers make).
typedef struct _bson_t bson_t;
typedef struct _mongoc_client_pool_t mongoc_client_pool_t;

namespace wren::mongo {

struct BsonDeleter {
    void operator()(bson_t* b) const;
};
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;
using PoolPtr = std::shared_ptr<mongoc_client_pool_t>;

struct Collection;
class ClientLanes;

// A MongoDB client pool with the database named in its URL. The configuration client's
// record (comm::MongoDB) and the document store's (db::MongoDB) both have this shape.
struct Handle {
    PoolPtr Client;
    std::string Database;
    // Set when a request's fiber may use a client of its own I/O thread, whose socket I/O
    // suspends the fiber instead of blocking the thread (a URL without TLS).
    std::shared_ptr<const ClientLanes> Lanes;

    // A collection of the database, with a client held for as long as it lives: in a fiber
    // with Lanes, one of the fiber's thread; else one of the pool. Fails when no client
    // of the thread is free within the call deadline.
    Result<Collection> GetCollection(const std::string& name) const;
    // Whether a fiber's database calls suspend it rather than block its thread.
    bool Suspends() const { return Lanes != nullptr; }
};

}  // namespace wren::mongo
