#pragma once
// The migrations applied at start, before any configuration is read: every entry of
// "MONGO_MIGRATIONS" ("<directory>==<MongoDB URL>", joined by "&&") brings its database up
// to the newest version in its directory. Everything goes to standard output.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace wren::migrate {

class Database;

// What readiness asks of the migrated databases after start: is each record clean and at
// least at the newest version of its directory? A half-migrated schema (a record left
// dirty by a copy killed mid-file) or an older one (a record set back by a repair) is no
// schema to serve on, until the record says otherwise. A record that cannot be read (the
// database is down, which every copy shares) keeps the last answer.
class SchemaWatch {
public:
    struct Entry {
        std::unique_ptr<Database> db;
        uint64_t newest = 0;  // 0: the directory holds no migration
        bool readyWhenDirty = false;
    };
    explicit SchemaWatch(std::vector<Entry> entries);
    ~SchemaWatch();
    SchemaWatch(const SchemaWatch&) = delete;
    SchemaWatch& operator=(const SchemaWatch&) = delete;

    // Fine, or why this copy must not serve ("Dirty database version 7 (wren)"). One caller
    // at a time (the readiness check's thread).
    Status Check();

private:
    std::mutex mu_;
    std::vector<Entry> entries_;
    std::vector<std::string> lastWhy_;  // per entry; empty: fine
};

// What a version record means for serving: empty when fine, else the reason.
struct SchemaRecord {
    bool present = false;
    int64_t version = 0;
    bool dirty = false;
};
std::string SchemaVerdict(const SchemaRecord& record, uint64_t newest, bool readyWhenDirty, const std::string& db);

// Applies the migrations the environment names. A failure while applying is printed and
// the next entry follows; the error given back (a malformed entry, a database that cannot
// be opened, a directory that cannot be read) must end start-up. Gives the watch of the
// migrated databases (null when none is named).
Result<std::shared_ptr<SchemaWatch>> AppMongoMiration();

}  // namespace wren::migrate
