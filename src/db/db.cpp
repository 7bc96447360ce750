/*
 * Gets the document store's handle through the bus, keeps a process-wide copy for later callers,
 * and checks the server with a ping.
 */
#include "db/db.hpp"

#include <atomic>

#include "comm/nats.hpp"
#include "comm/nats_config_mongo.hpp"
#include "store/async_stream.hpp"
#include "store/mongo.hpp"
#include "util/console.hpp"

namespace wren::db {
namespace {
// Atomic, so a reader can load it while another thread replaces it; the loaded pointer keeps its
// handle object alive.
std::atomic<std::shared_ptr<const MongoDB>> gMongoDb;
}  // namespace

Result<MongoDB> NewConfigMongoDB(comm::NatsBus& bus, const conf::AppConf& conf) {
    console::Println("db-config=>", conf.Configer.Mongo);
    auto shared = bus.NewMongoDBFromConfigDev(conf.Configer.Mongo);
    if (!shared) return Fail(shared.error());
    MongoDB db;
    static_cast<mongo::Handle&>(db) = *shared;
    // Reached only on success: a failed call leaves any earlier handle in place.
    gMongoDb.store(std::make_shared<const MongoDB>(db));
    return db;
}

std::shared_ptr<const MongoDB> GMongoDb() { return gMongoDb.load(); }

uint64_t UnreachableCalls() { return mongo::UnreachableCalls(); }
uint64_t DatabaseConnects() { return mongo::ConnectsStarted(); }

Status PingMongo(const MongoDB& db) {
    mongo::PooledClient client(db);
    if (!client.get()) return Fail("mongo ping: " + client.Why());
    mongo::BsonPtr command(BCON_NEW("ping", BCON_INT32(1)));
    mongo::StackBson reply;
    bson_error_t err;
    // False covers both an unreachable server and an error reply; err holds the reason either way.
    if (!mongoc_client_command_simple(client.get(), "admin", command.get(), nullptr, reply.get(), &err))
        return Fail(std::string("mongo ping: ") + err.message);
    return {};
}

}  // namespace wren::db
