/*
 * Applies a directory's pending migrations to one database, in version order and under its lock.
 * Up takes the lock, firstPending picks the starting version from the record, and applyFrom runs
 * the files from there, marking the record dirty before each version and clean after it. The first
 * failure stops the run, and the lock is released either way.
 */
#include "migrate/runner.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "migrate/commands.hpp"
#include "util/console.hpp"

namespace wren::migrate {
namespace {

const char* notFound() { return std::strerror(ENOENT); }

Result<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
    std::string text{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) return Fail(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
    return text;
}

Status runUpFile(const std::filesystem::path& path, uint64_t version, Database& db) {
    auto text = readFile(path);
    if (!text) return Fail(text.error());
    // The whole file is parsed before its first command runs, so a file that does not parse
    // changes nothing but the dirty mark.
    auto commands = ParseCommands(*text);
    // Neither the parser's nor the server's words say which of the directory's files holds
    // the fault.
    const auto where = [&](const Error& e) {
        // The error's code is kept, since only the text is extended.
        return Fail(fmt::format("{} (file {}, version {})", e.Text(), path.string(), version), e.code);
    };
    if (!commands) return where(commands.error());
    if (auto ran = db.Run(*commands); !ran) return where(ran.error());
    return {};
}

// The versions to apply in order: dirty, missing and up-to-date records refuse.
Result<std::optional<uint64_t>> firstPending(const Source& source, Database& db) {
    auto record = db.ReadVersion();
    if (!record) return Fail(record.error());
    if (!*record) {
        const auto first = source.First();
        if (!first) return Fail(fmt::format("first {}: {}", source.Address(), notFound()));
        return first;
    }
    const VersionRecord& r = **record;
    // Refused before the directory is consulted: a dirty record does not tell how much of its file
    // was applied.
    if (r.dirty) return Fail(fmt::format("Dirty database version {}. Fix and force version.", r.version));
    if (r.version < 0 || !source.Has(static_cast<uint64_t>(r.version))) {
        return Fail(fmt::format("no migration found for version {}: {}", r.version, notFound()));
    }
    // With versions 1, 2 and 5 and the record at 2 this gives 5; after 5 it gives nothing, which
    // applyLocked reports as "no change".
    return source.Next(static_cast<uint64_t>(r.version));
}

Status applyFrom(uint64_t first, const Source& source, Database& db) {
    for (std::optional<uint64_t> v = first; v; v = source.Next(*v)) {
        const auto version = static_cast<int64_t>(*v);
        // Written before the file runs, so a failure or a kill midway leaves the version dirty and
        // the next start refuses it.
        if (auto st = db.SetVersion(version, true); !st) return st;
        // A version without an up file runs no commands but is still recorded.
        const auto* up = source.Up(*v);
        if (up) {
            if (auto st = runUpFile(*up, *v, db); !st) return st;
        }
        if (auto st = db.SetVersion(version, false); !st) return st;
        // What a start changed in the database, beside the prefix of the failure lines.
        console::Println("mongo-migration applied=>", version, up ? up->filename().string() : "(no up file)");
    }
    return {};
}

Status applyLocked(const Source& source, Database& db) {
    auto first = firstPending(source, db);
    if (!first) return Fail(first.error());
    if (!*first) return Fail("no change");
    return applyFrom(**first, source, db);
}

}  // namespace

// A failed Lock is returned with its code intact, by which the caller recognises a holder still at
// work.
Status Up(const Source& source, Database& db) {
    // The whole wait for the lock of one apply step: as long as its holder keeps it alive.
    if (auto st = db.Lock(Database::Clock::now() + db.Settings().waitTimeout); !st) return st;
    Status applied = applyLocked(source, db);
    Status released = db.Unlock();
    if (!released) {
        // Both failures go into one text; the release error must not hide why the migration
        // failed.
        if (!applied) {
            return Fail(fmt::format("{}; releasing the lock: {}", applied.error().Text(), released.error().Text()));
        }
        return released;
    }
    return applied;
}

}  // namespace wren::migrate
