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

inline constexpr Field<Banner> kBannerFields[] = {
    {"_id", &Banner::Id},     {"aid", &Banner::Aid},       {"url", &Banner::Url},
    {"name", &Banner::Name},  {"cover", &Banner::Cover},   {"sort", &Banner::Sort},
    {"isHome", &Banner::IsHome}, {"createTime", &Banner::CreateTime}, {"updateTime", &Banner::UpdateTime},
};
constexpr std::span<const Field<Banner>> FieldsOf(const Banner&) { return kBannerFields; }

}  // namespace wren::model
