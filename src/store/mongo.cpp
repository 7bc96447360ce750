#include "store/mongo.hpp"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

#include "util/console.hpp"
#include "util/redact.hpp"

namespace wren::mongo {
namespace {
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

void ForgetCounters() noexcept {
    char name[32];
    std::snprintf(name, sizeof name, "/mongoc-%u", static_cast<unsigned>(::getpid()));
    ::shm_unlink(name);
}

// The driver quotes parts of its URL in its texts: registered secrets are masked here.
Error FromBson(const bson_error_t& e) { return Error(redact::Scrub(e.message), static_cast<int>(e.code)); }

void BsonDeleter::operator()(bson_t* b) const { bson_destroy(b); }

Collection Handle::GetCollection(const std::string& name) const {
    PooledClient c(Client.get());
    CollectionPtr coll(mongoc_client_get_collection(c.get(), Database.c_str(), name.c_str()));
    return Collection{std::move(c), std::move(coll)};
}

}  // namespace wren::mongo
