#pragma once
// Small bridges between our values and libbson.
#include <bson/bson.h>

#include <cstring>
#include <string_view>

#include "db/bson_oid.hpp"

namespace wren::db {

inline bson_oid_t ToBsonOid(const ObjectId& id) {
    bson_oid_t oid;
    std::memcpy(oid.bytes, id.Bytes.data(), 12);
    return oid;
}

inline ObjectId FromBsonOid(const bson_oid_t& oid) {
    ObjectId id;
    std::memcpy(id.Bytes.data(), oid.bytes, 12);
    return id;
}

inline int KeyLength(std::string_view key) { return static_cast<int>(key.size()); }

inline void AppendOid(bson_t* doc, std::string_view key, const ObjectId& id) {
    const bson_oid_t oid = ToBsonOid(id);
    bson_append_oid(doc, key.data(), KeyLength(key), &oid);
}

inline void AppendUtf8(bson_t* doc, std::string_view key, std::string_view value) {
    bson_append_utf8(doc, key.data(), KeyLength(key), value.data(), static_cast<int>(value.size()));
}

// The text of a UTF-8 element (an empty view for any other type).
inline std::string_view IterUtf8(const bson_iter_t& it) {
    uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    return s ? std::string_view(s, len) : std::string_view();
}

}  // namespace wren::db
