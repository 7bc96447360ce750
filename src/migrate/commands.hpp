#pragma once
// The commands of a migration file (one JSON array of command documents in canonical
// Extended JSON), how one is printed, and what its reply says of its writes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/handle.hpp"
#include "util/error.hpp"

namespace wren::migrate {

// The commands in array order, or "unmarshaling json error: ..." for any other text.
Result<std::vector<mongo::BsonPtr>> ParseCommands(std::string_view text);

// The failure a command's reply reports although the command itself ran ("ok" 1): a write
// refused by the server (the first of "writeErrors", such as a duplicate key) or a write
// concern that was not met ("writeConcernError"). Nothing for a clean reply.
std::optional<Error> WriteFailure(const bson_t* reply);

// The command in canonical Extended JSON as it may be printed: a top-level "pwd" (the new
// password of createUser and updateUser) masked.
std::string PrintableCommand(const bson_t* command);

}  // namespace wren::migrate
