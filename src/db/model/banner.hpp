#pragma once
#include "db/model/field.hpp"

namespace wren::model {

struct Banner {
    static constexpr std::string_view kCollection = "banner";

    ObjectId Id;
    ObjectId Aid;  // the article's "_id"
    std::string Url;
    std::string Name;
    std::string Cover;
    OptionalInt Sort;
    OptionalBool IsHome;
    Time CreateTime;
    Time UpdateTime;
};

// The fields in columns, three to a row.
// clang-format off
inline constexpr Field<Banner> kBannerFields[] = {
    {"_id", &Banner::Id},     {"aid", &Banner::Aid},       {"url", &Banner::Url},
    {"name", &Banner::Name},  {"cover", &Banner::Cover},   {"sort", &Banner::Sort},
    {"isHome", &Banner::IsHome}, {"createTime", &Banner::CreateTime}, {"updateTime", &Banner::UpdateTime},
};
// clang-format on
constexpr std::span<const Field<Banner>> FieldsOf(const Banner&) { return kBannerFields; }

}  // namespace wren::model
