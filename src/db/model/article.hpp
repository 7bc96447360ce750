/*
 * Describes an article as a plain struct plus a constexpr table tying each stored key to its
 * member. FieldsOf hands that table to the shared record codec, so no article-specific encoding or
 * decoding is needed; a member left out of the table would be neither stored nor read.
 */
#pragma once
#include "db/model/field.hpp"

namespace wren::model {

struct Article {
    static constexpr std::string_view kCollection = "article";

    ObjectId Id;
    ObjectId Cid;  // the category's "_id"
    std::string Title;
    std::string Type;
    std::string Cover;
    std::string Summary;
    std::string Content;
    OptionalInt Sort;
    Time CreateTime;
    Time UpdateTime;
};

// The fields in columns, three to a row.
// clang-format off
inline constexpr Field<Article> kArticleFields[] = {
    {"_id", &Article::Id},         {"cid", &Article::Cid},         {"title", &Article::Title},
    {"type", &Article::Type},      {"cover", &Article::Cover},     {"summary", &Article::Summary},
    {"content", &Article::Content}, {"sort", &Article::Sort},       {"createTime", &Article::CreateTime},
    {"updateTime", &Article::UpdateTime},
};
// clang-format on
constexpr std::span<const Field<Article>> FieldsOf(const Article&) { return kArticleFields; }

}  // namespace wren::model
