/*
 * Turns the files directly in one directory into a sorted map from version to up and down paths,
 * and answers questions about that map. Open lists the directory once and gives each name to
 * ParseFileName, which tells migration files from unrelated ones. The lookups then use the map
 * alone, so later changes to the directory go unseen.
 */
#include "migrate/source.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

namespace wren::migrate {
namespace {

// The last ".up." or ".down." after `from`: the name part is as long as it can be.
std::optional<std::pair<size_t, Direction>> lastDirection(std::string_view name, size_t from) {
    // The test runs before the decrement, so i goes from the last character down to from without
    // wrapping. "3_a.up.b.down.sql" gives Down, as the later marker is met first.
    for (size_t i = name.size(); i-- > from;) {
        if (name.substr(i).starts_with(".down.")) return std::pair{i, Direction::Down};
        if (name.substr(i).starts_with(".up.")) return std::pair{i, Direction::Up};
    }
    return std::nullopt;
}

}  // namespace

Result<std::optional<FileName>> ParseFileName(std::string_view name) {
    const size_t digits = name.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || name[digits] != '_') return std::nullopt;
    // A line break ends what a name may hold.
    if (name.find('\n') != std::string_view::npos) return std::nullopt;
    if (!lastDirection(name, digits + 1)) return std::nullopt;
    FileName f;
    f.direction = lastDirection(name, digits + 1)->second;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + digits, f.version);
    if (ec != std::errc()) return Fail(fmt::format("migration version out of range: {}", name));
    return f;
}

std::string SourceAddress(std::string_view dir) { return fmt::format("file://{}", dir); }

Result<Source> Source::Open(const std::string& dir) {
    Source s;
    s.address_ = SourceAddress(dir);
    const std::filesystem::path root = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec) return Fail(fmt::format("open {}: {}", root.string(), ec.message()));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return Fail(fmt::format("read {}: {}", root.string(), ec.message()));
        const auto& entry = *it;
        std::error_code typeEc;
        if (entry.is_directory(typeEc)) continue;
        const std::string name = entry.path().filename().string();
        auto parsed = ParseFileName(name);
        if (!parsed) return Fail(parsed.error());
        if (!*parsed) continue;
        // Makes the entry even for a lone down file, so First, Next, Last and Has count that
        // version while Up gives null for it.
        Files& files = s.versions_[(*parsed)->version];
        auto& slot = (*parsed)->direction == Direction::Up ? files.up : files.down;
        // Versions compare as numbers, so "1_a.up.sql" and "01_b.up.sql" clash here.
        if (slot) return Fail("duplicate migration file: " + name);
        slot = entry.path();
    }
    // A failed increment turns the iterator into the end one, which leaves the loop before its own
    // check; without this test a partly read directory would pass as whole.
    if (ec) return Fail(fmt::format("read {}: {}", root.string(), ec.message()));
    return s;
}

std::optional<uint64_t> Source::First() const {
    if (versions_.empty()) return std::nullopt;
    return versions_.begin()->first;
}

std::optional<uint64_t> Source::Next(uint64_t version) const {
    // Strictly after version, which need not exist itself: with 1, 3 and 7, both Next(3) and
    // Next(4) give 7.
    const auto it = versions_.upper_bound(version);
    if (it == versions_.end()) return std::nullopt;
    return it->first;
}

std::optional<uint64_t> Source::Last() const {
    if (versions_.empty()) return std::nullopt;
    return versions_.rbegin()->first;
}

const std::filesystem::path* Source::Up(uint64_t version) const {
    const auto it = versions_.find(version);
    return it == versions_.end() || !it->second.up ? nullptr : &*it->second.up;
}

}  // namespace wren::migrate
