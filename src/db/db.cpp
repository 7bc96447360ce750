#include "db/db.hpp"

#include <atomic>

#include "comm/nats.hpp"
#include "comm/nats_config_mongo.hpp"
#include "util/console.hpp"

namespace wren::db {
namespace {
std::atomic<std::shared_ptr<const MongoDB>> gMongoDb;
}  // namespace

Result<MongoDB> NewConfigMongoDB(comm::NatsBus& bus, const conf::AppConf& conf) {
    console::Println("db-config=>", conf.Configer.Mongo);
    auto shared = bus.NewMongoDBFromConfigDev(conf.Configer.Mongo);
    if (!shared) return Fail(shared.error());
    MongoDB db;
    db.Client = shared->Client;
    db.Database = shared->Database;
    gMongoDb.store(std::make_shared<const MongoDB>(db));
    return db;
}

std::shared_ptr<const MongoDB> GMongoDb() { return gMongoDb.load(); }

}  // namespace wren::db
