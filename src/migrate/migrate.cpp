/*
 * Takes the entries one at a time: the URL opens the database, the directory gives the source, and
 * Up applies one to the other before the next entry is parsed. So a malformed later entry stops
 * start-up only after the earlier ones have been applied.
 */
#include "migrate/migrate.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "migrate/config.hpp"
#include "migrate/database.hpp"
#include "migrate/runner.hpp"
#include "migrate/source.hpp"
#include "util/console.hpp"

namespace wren::migrate {

Status AppMongoMiration() {
    const char* value = std::getenv("MONGO_MIGRATIONS");
    // Unset and empty both mean there is nothing to migrate, which is a success.
    if (value == nullptr || *value == '\0') return {};
    const std::vector<std::string> entries = SplitEntries(value);
    std::vector<std::string> printable;
    for (const auto& e : entries) printable.push_back(Printable(e));
    console::Println("mongo_migrations_dbs: ", fmt::format("[{}]", fmt::join(printable, " ")));

    for (const auto& text : entries) {
        const auto entry = ParseEntry(text);
        if (!entry) return Fail("mongo-migration config err=>" + Printable(text));
        auto db = Database::Open(entry->url);
        if (!db) return Fail("mongo-migration open err=>" + db.error().Text());
        console::Println("mongo_migrations_file_source: ", SourceAddress(entry->dir));
        auto source = Source::Open(entry->dir);
        if (!source) return Fail("mongo-migration new instance err=>" + source.error().Text());
        // A lock still held elsewhere ends the whole run, so later entries are not tried.
        if (auto st = Up(*source, **db); !st) {
            // Another copy is still migrating: serving now would serve the older schema.
            if (st.error().code == kLockNotTaken) {
                return Fail("mongo-migration up err=>" + st.error().Text() +
                            "\nstart-up stopped: the migrations of this database are still running elsewhere");
            }
            // An up-to-date database comes here too, since Up reports "no change" as an error.
            console::Println("mongo-migration up err=>" + st.error().Text());
        }
    }
    return {};
}

}  // namespace wren::migrate
