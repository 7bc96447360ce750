/*
 * Converts identifiers between 12 raw bytes and hexadecimal text, and obtains new ones from
 * libbson. Hex and AppendHex both rely on WriteHex for the digits.
 */
#include "db/bson_oid.hpp"

#include <bson/bson.h>

#include <algorithm>
#include <cstring>

#include "util/ascii.hpp"

namespace wren::db {

bool ObjectId::IsZero() const {
    return std::all_of(Bytes.begin(), Bytes.end(), [](uint8_t b) { return b == 0; });
}

// The caller provides 24 bytes; no terminating NUL is written.
void ObjectId::WriteHex(char* out) const {
    static constexpr char kHex[] = "0123456789abcdef";
    for (uint8_t b : Bytes) {
        *out++ = kHex[b >> 4];
        *out++ = kHex[b & 0xF];
    }
}

void ObjectId::AppendHex(std::string& out) const {
    char hex[24];
    WriteHex(hex);
    out.append(hex, sizeof hex);
}

std::string ObjectId::Hex() const {
    std::string out;
    out.reserve(24);
    AppendHex(out);
    return out;
}

std::optional<ObjectId> ObjectId::FromHex(std::string_view text) {
    if (text.size() != 24) return std::nullopt;
    ObjectId id;
    for (size_t i = 0; i < 12; ++i) {
        const int hi = ascii::HexValue(text[2 * i]);
        const int lo = ascii::HexValue(text[2 * i + 1]);
        // One bad character rejects the whole text, so a partly filled id never gets out.
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "4f" gives 4 << 4 | 15 = 79.
        id.Bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return id;
}

ObjectId ObjectId::Generate() {
    bson_oid_t oid;
    // A null context selects libbson's default one.
    bson_oid_init(&oid, nullptr);
    ObjectId id;
    std::memcpy(id.Bytes.data(), oid.bytes, 12);
    return id;
}

}  // namespace wren::db
