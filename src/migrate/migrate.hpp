#pragma once
// The migrations applied at start, before any configuration is read: every entry of
// "MONGO_MIGRATIONS" ("<directory>==<MongoDB URL>", joined by "&&") brings its database up
// to the newest version in its directory. Everything goes to standard output.
#include "util/error.hpp"

namespace wren::migrate {

// Applies the migrations the environment names. A failure while applying is printed and
// the next entry follows; the error given back (a malformed entry, a database that cannot
// be opened, a directory that cannot be read) must end start-up.
Status AppMongoMiration();

}  // namespace wren::migrate
