#pragma once
// Applying: brings one database up to the newest version of its directory.
#include "migrate/database.hpp"
#include "migrate/source.hpp"
#include "util/error.hpp"

namespace wren::migrate {

// Applies every version after the recorded one, in ascending order, under the database
// lock; "no change" when there is none.
Status Up(const Source& source, Database& db);

}  // namespace wren::migrate
