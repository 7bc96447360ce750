#pragma once
// The document store's MongoDB handle: a client pool and its selected database.
#include <memory>

#include "db/mongo.hpp"

namespace wren::db {

struct MongoDB : mongo::Handle {};

}  // namespace wren::db
