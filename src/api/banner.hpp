#pragma once
// Banner endpoints: create, delete and update behind a token; list and detail open.
#include "api/router.hpp"

namespace wren::api {

void Banner(ApiRouter& root);

Reply CreateBanner(http::Context& c, ApiSession& s);
Reply DeleteBanner(http::Context& c, ApiSession& s);
Reply BannerList(http::Context& c, ApiSession& s);
Reply BannerDetail(http::Context& c, ApiSession& s);
Reply UpdateBanner(http::Context& c, ApiSession& s);

}  // namespace wren::api
