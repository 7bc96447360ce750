#pragma once
// A record's field table: its keys, in table order, each bound to a member. One codec
// (record.hpp) reads and writes every record through its table.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "db/bson_oid.hpp"
#include "db/model/time.hpp"

namespace wren::model {

using ObjectId = db::ObjectId;
// Absent is distinct from 0 and false.
using OptionalInt = std::optional<int64_t>;
using OptionalBool = std::optional<bool>;

template <class R>
struct Field {
    std::string_view Key;
    std::variant<ObjectId R::*, std::string R::*, OptionalInt R::*, OptionalBool R::*, double R::*, Time R::*> Member;
};

}  // namespace wren::model
