#pragma once
// Reads the members of the first JSON value of a request body, in the order written.
// Whatever follows that value is not read.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace wren::model {

using BodyMember = std::pair<std::string, nlohmann::json>;

// The top value must be an object (null counts as an object without members); an
// empty body, malformed JSON or another kind of value fails.
Result<std::vector<BodyMember>> ReadBodyMembers(std::string_view body);

}  // namespace wren::model
