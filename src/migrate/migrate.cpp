/*
 * Brings each database named in the environment up to date at start, then keeps the opened
 * databases for readiness checks. AppMongoMiration opens and migrates the entries in order and
 * moves each into a SchemaWatch. Check later peeks at every record and lets SchemaVerdict turn it
 * into a reason or an empty string. The last reason for each entry is kept for the times its
 * database does not answer.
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

std::string SchemaVerdict(const SchemaRecord& record, uint64_t newest, bool readyWhenDirty, const std::string& db) {
    if (record.present && record.dirty && !readyWhenDirty)
        return fmt::format("Dirty database version {} ({})", record.version, db);
    // A dirty record that gets here is allowed by readyWhenDirty, and its version is then not
    // compared.
    if (newest == 0 || (record.present && record.dirty)) return {};
    // With newest 7, version 5 or a missing record is refused and version 9 passes. The sign is
    // tested before the cast, which would make a negative version look very new.
    if (!record.present || record.version < 0 || static_cast<uint64_t>(record.version) < newest)
        return fmt::format("database version {}, this build needs {} ({})", record.present ? record.version : 0, newest,
                           db);
    return {};
}

// The size comes from the member, since the parameter is empty after the move; this relies on
// entries_ being declared before lastWhy_.
SchemaWatch::SchemaWatch(std::vector<Entry> entries) : entries_(std::move(entries)), lastWhy_(entries_.size()) {}

// Defined here, where Database is a complete type, as the entries' unique_ptr needs for deletion.
SchemaWatch::~SchemaWatch() = default;

Status SchemaWatch::Check() {
    const std::lock_guard lock(mu_);
    std::string why;
    for (size_t i = 0; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        // A failed read leaves the entry's last reason alone; before the first successful read
        // that is empty, which counts as fine.
        if (auto record = e.db->PeekVersion()) {
            const SchemaRecord r = *record ? SchemaRecord{true, (*record)->version, (*record)->dirty} : SchemaRecord{};
            lastWhy_[i] = SchemaVerdict(r, e.newest, e.readyWhenDirty, e.db->Name());
        }
        // The first reason in entry order is reported, but the loop goes on so that the other
        // entries are refreshed too.
        if (!lastWhy_[i].empty() && why.empty()) why = lastWhy_[i];
    }
    if (!why.empty()) return Fail(why);
    return {};
}

Result<std::shared_ptr<SchemaWatch>> AppMongoMiration() {
    const char* value = std::getenv("MONGO_MIGRATIONS");
    if (value == nullptr || *value == '\0') return nullptr;
    const std::vector<std::string> entries = SplitEntries(value);
    std::vector<std::string> printable;
    for (const auto& e : entries) printable.push_back(Printable(e));
    console::Println("mongo_migrations_dbs: ", fmt::format("[{}]", fmt::join(printable, " ")));

    std::vector<SchemaWatch::Entry> watched;
    for (const auto& text : entries) {
        const auto entry = ParseEntry(text);
        if (!entry) return Fail("mongo-migration config err=>" + Printable(text));
        auto db = Database::Open(entry->url);
        if (!db) return Fail("mongo-migration open err=>" + db.error().Text());
        console::Println("mongo_migrations_file_source: ", SourceAddress(entry->dir));
        auto source = Source::Open(entry->dir);
        if (!source) return Fail("mongo-migration new instance err=>" + source.error().Text());
        // Up also reports "no change" as an error, so an up-to-date database is printed here and
        // start-up goes on.
        if (auto st = Up(*source, **db); !st) {
            // Another copy is still migrating: serving now would serve the older schema.
            if (st.error().code == kLockNotTaken) {
                return Fail("mongo-migration up err=>" + st.error().Text() +
                            "\nstart-up stopped: the migrations of this database are still running elsewhere");
            }
            console::Println("mongo-migration up err=>" + st.error().Text());
        }
        const bool readyWhenDirty = (*db)->Settings().readyWhenDirty;
        // The database moves into the entry, so its setting is read on the line before.
        watched.push_back({std::move(*db), source->Last().value_or(0), readyWhenDirty});
    }
    auto watch = std::make_shared<SchemaWatch>(std::move(watched));
    // Said once at start, so the log tells why the copy stays out of the balancer.
    if (auto st = watch->Check(); !st)
        console::Println("[WREN] not ready until the migrations' record is repaired: " + st.error().Text());
    return watch;
}

}  // namespace wren::migrate
