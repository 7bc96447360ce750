#include "comm/nats_config_mongo.hpp"

#include <cstdlib>

#include "comm/nats.hpp"
#include "comm/nats_config.hpp"
#include "comm/text.hpp"
#include "util/console.hpp"
#include "util/redact.hpp"

namespace wren::comm {
namespace {

constexpr std::string_view kMongoExample = "mongodb://user:password@127.0.0.1:27017/database?authSource=admin";

Error formatError() { return Error("config is not format of " + std::string(kMongoExample)); }

std::string envOf(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

Result<MongoDB> mongoFromAnswer(Result<std::string> answer) {
    const std::string env = envOf("MONGO");
    if (!answer) {
        if (!StartWithoutConfigService(answer.error())) return Fail(answer.error());
        return createMongo(env);
    }
    std::string url = std::move(*answer);
    if (!env.empty()) url = env;
    console::Println("config mongodns => ", redact::MaskUrlPassword(url));
    console::Println("env mongodns => ", redact::MaskUrlPassword(env));
    return createMongo(url);
}

// The database name as printed: in a URL without a path, the last "/" and "?" may both lie
// inside the password, and the name is then a piece of it.
std::string shownDatabase(std::string_view url, std::string_view name) {
    const std::string_view secret = redact::UrlPassword(url);
    const size_t slash = url.rfind('/');
    const size_t at = static_cast<size_t>(secret.data() - url.data());
    if (!secret.empty() && slash != std::string_view::npos && slash >= at && slash < at + secret.size()) {
        return std::string(redact::kMask);
    }
    return std::string(name);
}

}  // namespace

std::optional<std::string> MongoDatabaseOf(std::string_view url) {
    const size_t q = url.rfind('?');
    const size_t slash = url.rfind('/');
    if (q == std::string_view::npos || (slash != std::string_view::npos && q < slash)) return std::nullopt;
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(url.substr(start, q - start));
}

Result<MongoDB> createMongo(const std::string& mongodns) {
    const auto database = MongoDatabaseOf(mongodns);
    if (!database) return Fail(formatError());
    console::Println("mongo-format database => ", shownDatabase(mongodns, *database));
    if (database->empty()) return Fail(formatError());

    mongo::Init();
    redact::RegisterUrlPasswords(mongodns);  // before the driver can quote the URL in its errors
    bson_error_t err;
    mongo::UriPtr uri(mongoc_uri_new_with_error(mongodns.c_str(), &err));
    if (!uri) return Fail(mongo::FromBson(err));
    mongo::SetCallDeadline(uri.get());
    mongo::PoolPtr pool(mongoc_client_pool_new(uri.get()), mongo::PoolDeleter{});
    if (!pool) return Fail("mongo: cannot make a client pool for the URL");
    mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
    {
        // Bounded by the server-selection wait of the URL (30 s by default).
        mongo::PooledClient client(pool.get());
        mongo::BsonPtr ping(BCON_NEW("ping", BCON_INT32(1)));
        mongo::StackBson reply;
        if (!mongoc_client_command_simple(client.get(), "admin", ping.get(), nullptr, &reply.doc, &err)) {
            return Fail(mongo::FromBson(err));
        }
    }
    MongoDB db;
    db.Client = std::move(pool);
    db.Database = *database;
    db.Lanes = mongo::ClientLanes::For(uri.get());
    return db;
}

Result<MongoDB> NatsBus::NewMongoDBFromConfig(std::string_view mongoConfKey) {
    return mongoFromAnswer(RequestConfig(mongoConfKey));
}

Result<MongoDB> NatsBus::NewMongoDBFromConfigDev(std::string_view mongoConfKey) {
    return mongoFromAnswer(RequestConfigDev(mongoConfKey));
}

}  // namespace wren::comm
