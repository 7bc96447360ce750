#pragma once
// The MongoDB connection made from the configuration service's answer.
#include <optional>
#include <string>
#include <string_view>

#include "store/mongo.hpp"
#include "util/error.hpp"

namespace wren::comm {

// A pooled client, pinged on the primary before it was made, with the database named in its URL.
struct MongoDB : mongo::Handle {};

// The database of a MongoDB URL: the text between the last "/" and the last "?".
// Nothing when the URL has no "?" behind its last "/".
std::optional<std::string> MongoDatabaseOf(std::string_view url);

// Connects to `mongodns` and pings the primary; refuses a URL without "/<database>?".
Result<MongoDB> createMongo(const std::string& mongodns);

}  // namespace wren::comm
