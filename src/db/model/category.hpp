#pragma once
#include "db/model/field.hpp"

namespace wren::model {

struct Category {
    static constexpr std::string_view kCollection = "category";

    ObjectId Id;
    std::string Pid;  // "top" for a top-level category
    std::string Name;
    std::string SubName;
    std::string Cover;
    OptionalInt Sort;
    std::string Type;
    OptionalBool IsHome;
    Time CreateTime;
    Time UpdateTime;
};

// The fields in columns, three to a row.
// clang-format off
inline constexpr Field<Category> kCategoryFields[] = {
    {"_id", &Category::Id},         {"pid", &Category::Pid},       {"name", &Category::Name},
    {"subName", &Category::SubName}, {"cover", &Category::Cover},   {"sort", &Category::Sort},
    {"type", &Category::Type},       {"isHome", &Category::IsHome}, {"createTime", &Category::CreateTime},
    {"updateTime", &Category::UpdateTime},
};
// clang-format on
constexpr std::span<const Field<Category>> FieldsOf(const Category&) { return kCategoryFields; }

}  // namespace wren::model
