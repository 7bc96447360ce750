/*
 * Walks the setting one entry at a time, using the text rules of migrate/config, then opens the
 * entry's directory and parses the up file of each version it yields. A failure becomes one line
 * of text and the walk goes on, so a single run can report several problems; an empty result means
 * no step failed.
 */
#include "migrate/check.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "migrate/commands.hpp"
#include "migrate/config.hpp"
#include "migrate/source.hpp"

namespace wren::migrate {

std::vector<std::string> CheckMigrations(std::string_view value) {
    std::vector<std::string> out;
    // Splitting an empty value would still give one empty entry, which would be reported as
    // malformed.
    if (value.empty()) return out;
    for (const auto& text : SplitEntries(value)) {
        const auto entry = ParseEntry(text);
        if (!entry) {
            out.push_back(fmt::format("MONGO_MIGRATIONS: the entry {} is not DIR==MONGODB_URL", Printable(text)));
            continue;
        }
        // Bad options do not end the entry: its directory and files are still checked.
        if (auto options = ReadOptions(SplitRunnerOptions(entry->url).runnerOptions); !options)
            out.push_back(fmt::format("MONGO_MIGRATIONS: {}: {}", Printable(text), options.error().Text()));
        auto source = Source::Open(entry->dir);
        if (!source) {
            out.push_back(
                fmt::format("MONGO_MIGRATIONS: migrations {} cannot be read: {}", entry->dir, source.error().Text()));
            continue;
        }
        for (auto v = source->First(); v; v = source->Next(*v)) {
            const auto* up = source->Up(*v);
            // A version without an up file is passed over without a line.
            if (up == nullptr) continue;
            std::ifstream in(*up, std::ios::binary);
            const std::string body = in ? std::string{std::istreambuf_iterator<char>(in), {}} : std::string();
            if (!in || in.bad()) {
                out.push_back(fmt::format("MONGO_MIGRATIONS: migration {} ({}) cannot be read", *v, up->string()));
                continue;
            }
            if (auto commands = ParseCommands(body); !commands)
                out.push_back(
                    fmt::format("MONGO_MIGRATIONS: migration {} ({}): {}", *v, up->string(), commands.error().Text()));
        }
    }
    return out;
}

}  // namespace wren::migrate
