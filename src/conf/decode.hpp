#pragma once
// YAML text to AppConf: keys matched without regard to letter case at every level,
// values converted leniently to the field's type, unknown keys ignored.
#include <string_view>

#include "conf/app.hpp"

namespace wren::conf {

// A syntax error, or a top level that is not a mapping, gives "While parsing config: ...";
// values that cannot be converted give one error naming every offending key.
Result<AppConf> DecodeAppConf(std::string_view yaml);

}  // namespace wren::conf
