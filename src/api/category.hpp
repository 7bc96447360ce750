#pragma once
// Category endpoints: create, delete and update behind a token; list and detail open.
#include "api/router.hpp"
#include "db/model/category.hpp"

namespace wren::api {

void Category(ApiRouter& root);

Reply CreateCategory(http::Context& c, ApiSession& s);
Reply DeleteCategory(http::Context& c, ApiSession& s);
Reply CategoryList(http::Context& c, ApiSession& s);
Reply CategoryDetail(http::Context& c, ApiSession& s);
Reply UpdateCategory(http::Context& c, ApiSession& s);

// What a create fills in, and a draft saved for publishing too: a category without a parent
// is a top-level one ("top").
void NewCategoryDefaults(model::Category& r);

}  // namespace wren::api
