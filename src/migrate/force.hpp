#pragma once
// The repair of a dirty version record: once the operator has finished or undone by hand
// what the failed file did, the record is set to the last version that is whole, clean, so
// the next start applies what follows it.
#include <cstdint>

#include "util/error.hpp"

namespace wren::migrate {

// Sets the record of the one database "MONGO_MIGRATIONS" names to `version`, not dirty, under
// the database lock (so no starting copy migrates meanwhile). `version` must be one of its
// directory's versions: a start refuses any other. Prints the record before and after.
Status ForceVersion(int64_t version);

}  // namespace wren::migrate
