#pragma once
// YAML text to AppConf: keys matched without regard to letter case at every level,
// values converted leniently to the field's type, unknown keys ignored (and named on request).
#include <string>
#include <string_view>
#include <vector>

#include "conf/app.hpp"

namespace wren::conf {

// A syntax error, or a top level that is not a mapping, gives "While parsing config: ...";
// values that cannot be converted give one error naming every offending key.
// `unknownKeys`, when given, receives the keys that no setting reads, in file order, as
// written and joined to their groups by "." ("prot", "jwt.relam"); a key unknown at its
// level is named alone, not the keys below it.
Result<AppConf> DecodeAppConf(std::string_view yaml, std::vector<std::string>* unknownKeys = nullptr);

}  // namespace wren::conf
