/*
 * Binds the banner paths to handlers that leave the work to the shared resource templates, with
 * model::Banner as the record type. The list alone adds something of its own, the sort order.
 */
#include "api/banner.hpp"

#include "api/resource.hpp"

namespace wren::api {

void Banner(ApiRouter& root) {
    root.POSTJWT("/banner/create", CreateBanner);
    root.POSTJWT("/banner/delete/:id", DeleteBanner);
    root.GETContent("/banner/list", BannerList);
    root.GETContent("/banner/detail/:id", BannerDetail);
    root.POSTJWT("/banner/update", UpdateBanner);
}

Reply CreateBanner(http::Context& c, ApiSession& s) { return resource::Create<model::Banner>(c, s); }

Reply DeleteBanner(http::Context& c, ApiSession& s) { return resource::Delete<model::Banner>(c, s); }

// By position, newest first within one position.
Reply BannerList(http::Context& c, ApiSession& s) {
    // Banners at positions 2, 1 and 2 come out as the 1, then the later created 2, then the
    // earlier one.
    return resource::ListAll<model::Banner>(c, s, {{"sort", 1}, {"createTime", -1}});
}

Reply BannerDetail(http::Context& c, ApiSession& s) { return resource::DetailById<model::Banner>(c, s); }

Reply UpdateBanner(http::Context& c, ApiSession& s) { return resource::Update<model::Banner>(c, s); }

}  // namespace wren::api
