#pragma once
// Stored documents as list items: BSON written straight to JSON, without a record type.
#include <bson/bson.h>

#include "util/json.hpp"

namespace wren::db {

// Writes `doc` as a JSON object. Keys in ascending byte order (of duplicates, the last);
// ObjectIDs as 24 lower-case hexadecimal characters; int32, int64 and doubles as numbers;
// datetimes as RFC 3339 in the local zone at millisecond precision; nested documents
// and arrays recursively. Rarer types get a plain form: binary as base64 text,
// decimal128 and code as text, regex as {"options","pattern"}, timestamp as {"i","t"},
// min and max keys as {"$minKey":1} and {"$maxKey":1}, undefined as null.
void WriteBsonJson(json::Writer& w, const bson_t& doc);

}  // namespace wren::db
