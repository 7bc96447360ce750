#pragma once
// The paging parameters of list endpoints: "page", "size" and the "query" filter.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/context.hpp"

namespace wren::api {

// One plain value of the "query" filter: null, a flag, a number (always a double, as JSON
// numbers are read) or a text.
using FilterValue = std::variant<std::nullptr_t, bool, double, std::string>;
// Field name to the value the field must equal, ordered by field name. The repository
// turns it into a BSON filter.
using FilterMap = std::map<std::string, FilterValue>;

struct PageQuery {
    int64_t page = 1;
    int64_t size = 10;
    FilterMap query;
};

// page ("page", default 1), size ("size", default 10) and the filter ("query").
PageQuery UtilQueryPageSize(const http::Context& c);

// A decimal integer with optional sign; absent or empty gives `fallback`, anything else
// that is not a number gives 0, values beyond the 64-bit range the nearest limit.
int64_t ParsePageParam(const std::optional<std::string>& v, int64_t fallback);

// A JSON object's plain members: keys beginning with "$" and object or list values are
// dropped; anything but a valid JSON object gives an empty map.
FilterMap ParseFilter(std::string_view text);

}  // namespace wren::api
