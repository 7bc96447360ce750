/*
 * Overwrites the version record of a single database with a chosen version, marked clean. The
 * checks that need no database come first: one entry, a readable directory, a version found in it.
 * Then the database is opened and the record is read and replaced under its lock.
 */
#include "migrate/force.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "migrate/config.hpp"
#include "migrate/database.hpp"
#include "migrate/source.hpp"
#include "util/console.hpp"

namespace wren::migrate {

Status ForceVersion(int64_t version) {
    const char* value = std::getenv("MONGO_MIGRATIONS");
    if (value == nullptr || *value == '\0') return Fail("-migrate-force: MONGO_MIGRATIONS names no database");
    const std::vector<std::string> entries = SplitEntries(value);
    // Versions belong to one directory: forcing the same number everywhere is never meant.
    if (entries.size() != 1)
        return Fail(fmt::format("-migrate-force: MONGO_MIGRATIONS names {} databases; set it to the one to repair",
                                entries.size()));
    const auto entry = ParseEntry(entries.front());
    if (!entry) return Fail("mongo-migration config err=>" + Printable(entries.front()));
    auto source = Source::Open(entry->dir);
    if (!source) return Fail("mongo-migration new instance err=>" + source.error().Text());
    // A negative number wraps to a huge one in the cast (-1 becomes 2^64 - 1), so the directory
    // lookup refuses it too unless it holds that version.
    if (!source->Has(static_cast<uint64_t>(version)))
        return Fail(fmt::format("-migrate-force: {} holds no version {}", source->Address(), version));
    auto db = Database::Open(entry->url);
    if (!db) return Fail("mongo-migration open err=>" + db.error().Text());
    if (auto st = (*db)->Lock(Database::Clock::now() + (*db)->Settings().waitTimeout); !st) return st;
    auto before = (*db)->ReadVersion();
    // If the old record cannot be read, nothing is written.
    Status set = before ? (*db)->SetVersion(version, false) : Status(Fail(before.error()));
    // Released whether or not the write succeeded.
    Status released = (*db)->Unlock();
    if (!set) return set;
    if (!released) return released;
    // A failed read has already returned through set, so this tests only whether a record existed.
    const std::string was = !*before ? std::string("none")
                                     : fmt::format("{}{}", (**before).version, (**before).dirty ? " dirty" : "");
    console::Println(fmt::format("mongo-migration forced=> {} (was {})", version, was));
    return {};
}

}  // namespace wren::migrate
