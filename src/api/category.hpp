#pragma once
// Category endpoints: create, delete and update behind a token; list and detail open.
#include "api/router.hpp"

namespace wren::api {

void Category(ApiRouter& root);

Reply CreateCategory(http::Context& c, ApiSession& s);
Reply DeleteCategory(http::Context& c, ApiSession& s);
Reply CategoryList(http::Context& c, ApiSession& s);
Reply CategoryDetail(http::Context& c, ApiSession& s);
Reply UpdateCategory(http::Context& c, ApiSession& s);

}  // namespace wren::api
