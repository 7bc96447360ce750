/*
 * Binds the category routes to the shared resource templates, which do the request work;
 * particular to categories are the parent filled in on create and the order of the list.
 */
#include "api/category.hpp"

#include "api/resource.hpp"

namespace wren::api {

using model::Category;

void Category(ApiRouter& root) {
    root.POSTJWT("/category/create", CreateCategory);
    root.POSTJWT("/category/delete/:id", DeleteCategory);
    root.GETContent("/category/list", CategoryList);
    root.GETContent("/category/detail/:id", CategoryDetail);
    root.POSTJWT("/category/update", UpdateCategory);
}

Reply CreateCategory(http::Context& c, ApiSession& s) {
    return resource::Create<model::Category>(c, s, NewCategoryDefaults);
}

void NewCategoryDefaults(model::Category& r) {
    if (r.Pid.empty()) r.Pid = "top";
}

Reply DeleteCategory(http::Context& c, ApiSession& s) { return resource::Delete<model::Category>(c, s); }

Reply CategoryList(http::Context& c, ApiSession& s) {
    // Ascending by sort, with ties going to the older category, whereas article lists put the
    // newer first.
    return resource::ListAll<model::Category>(c, s, {{"sort", 1}, {"createTime", 1}});
}

Reply CategoryDetail(http::Context& c, ApiSession& s) { return resource::DetailById<model::Category>(c, s); }

// No defaults are passed, unlike in create, so NewCategoryDefaults does not run here.
Reply UpdateCategory(http::Context& c, ApiSession& s) { return resource::Update<model::Category>(c, s); }

}  // namespace wren::api
