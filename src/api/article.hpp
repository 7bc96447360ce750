#pragma once
// Article endpoints: create, delete and update behind a token; list, detail and the
// title search open.
#include <array>
#include <cstdint>
#include <string_view>

#include "api/router.hpp"

namespace wren::api {

// The fields of list and search answers: never "content" or "sort".
inline constexpr std::array<std::string_view, 8> ArticleProjects = {"_id",   "cid",     "title",      "type",
                                                                    "cover", "summary", "createTime", "updateTime"};

void Article(ApiRouter& root);

Reply CreateArticle(http::Context& c, ApiSession& s);
Reply DeleteArticle(http::Context& c, ApiSession& s);
Reply ArticleList(http::Context& c, ApiSession& s);
Reply ArticleDetail(http::Context& c, ApiSession& s);
Reply UpdateArticle(http::Context& c, ApiSession& s);
Reply ArticleSearch(http::Context& c, ApiSession& s);

// Title searches whose database read failed since start (each answered "查询字符不正确"
// and written to the error log with the database's words).
uint64_t SearchFailures();

}  // namespace wren::api
