// Compiled with the api layer's flags by the fence test, which expects it to fail:
// the MongoDB driver's headers are out of reach above db.
#include <mongoc/mongoc.h>

#include "api/service.hpp"
