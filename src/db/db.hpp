#pragma once
// The document store's MongoDB handle: a client pool and its selected database.
#include <cstdint>
#include <memory>

#include "conf/app.hpp"
#include "store/handle.hpp"
#include "util/error.hpp"

namespace wren::comm {
class NatsBus;
}

namespace wren::db {

struct MongoDB : mongo::Handle {};

// Prints "db-config=> <key>", asks the configuration service for the development
// MongoDB URL under Configer.Mongo and connects; the handle is also kept as GMongoDb().
Result<MongoDB> NewConfigMongoDB(comm::NatsBus& bus, const conf::AppConf& conf);

// The server's answer to a ping, through one client of the pool.
Status PingMongo(const MongoDB& db);

// Database calls of this thread that failed for want of a database, counted (see
// mongo::UnreachableCalls).
uint64_t UnreachableCalls();

// Connections to the database that the I/O threads' clients began since start (a new
// client's, and each reconnect's).
uint64_t DatabaseConnects();

// The handle made by NewConfigMongoDB; null before.
std::shared_ptr<const MongoDB> GMongoDb();

}  // namespace wren::db
