#pragma once
// The 12-byte MongoDB ObjectID, written as 24 lower-case hexadecimal characters.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wren::db {

struct ObjectId {
    std::array<uint8_t, 12> Bytes{};

    // The all-zero identifier counts as none.
    bool IsZero() const;
    std::string Hex() const;
    // Appends the 24 lower-case hexadecimal characters.
    void AppendHex(std::string& out) const;
    // Writes them to out[0..23].
    void WriteHex(char* out) const;

    // Exactly 24 hexadecimal characters, either case; anything else is no identifier.
    static std::optional<ObjectId> FromHex(std::string_view text);
    // The repository's reading: a text that is no identifier is the zero identifier.
    static ObjectId Parse(std::string_view text) { return FromHex(text).value_or(ObjectId{}); }
    // A new identifier from the driver's generator (time, process, counter).
    static ObjectId Generate();

    friend auto operator<=>(const ObjectId&, const ObjectId&) = default;
};

}  // namespace wren::db
