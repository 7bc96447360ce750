#pragma once
// The content of a migration file: one JSON array of command documents in canonical
// Extended JSON.
#include <string_view>
#include <vector>

#include "store/handle.hpp"
#include "util/error.hpp"

namespace wren::migrate {

// The commands in array order, or "unmarshaling json error: ..." for any other text.
Result<std::vector<mongo::BsonPtr>> ParseCommands(std::string_view text);

}  // namespace wren::migrate
