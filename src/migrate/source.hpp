#pragma once
// The directory source: the migration files directly in one directory, by version.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace wren::migrate {

enum class Direction { Up, Down };

// What a file name says, when it follows "<version>_<name>.<up|down>.<extension>".
struct FileName {
    uint64_t version = 0;
    Direction direction = Direction::Up;
};
// Nothing for a name that does not follow the rule; an error for a version beyond 64 bits.
Result<std::optional<FileName>> ParseFileName(std::string_view name);

// The address a directory source is known by, "file://<dir>".
std::string SourceAddress(std::string_view dir);

class Source {
public:
    // Reads the directory (relative to the working directory; empty means that one).
    static Result<Source> Open(const std::string& dir);

    const std::string& Address() const { return address_; }

    std::optional<uint64_t> First() const;
    std::optional<uint64_t> Next(uint64_t version) const;
    std::optional<uint64_t> Last() const;
    bool Has(uint64_t version) const { return versions_.contains(version); }
    // The up file of the version, or nothing when it has only a down file.
    const std::filesystem::path* Up(uint64_t version) const;

private:
    struct Files {
        std::optional<std::filesystem::path> up, down;
    };
    std::string address_;
    std::map<uint64_t, Files> versions_;
};

}  // namespace wren::migrate
