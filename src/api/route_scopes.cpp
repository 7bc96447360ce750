/*
 * Maps the method and registered path of a token route to the scope asked of its token. The data
 * is one constant table, read in two ways: RouteScopes hands out all of it, and ScopeOf looks up a
 * single row. ApiRouter::add reaches ScopeOf through a helper in router.cpp while a route is being
 * registered, then passes the answer to the token check and to the record kept for the API
 * description. Nothing here changes at run time, so calls from several threads need no lock.
 */
#include "api/route_scopes.hpp"

namespace wren::api {
namespace {

// Every token route, with the scope it needs. A route opened by a setting takes no token,
// so its row then does nothing.
constexpr RouteScope kRouteScopes[] = {
    {"POST", "/category/create", kScopeContentWrite},
    {"POST", "/category/delete/:id", kScopeContentWrite},
    {"POST", "/category/update", kScopeContentWrite},
    {"POST", "/article/create", kScopeContentWrite},
    {"POST", "/article/delete/:id", kScopeContentWrite},
    {"POST", "/article/update", kScopeContentWrite},
    {"POST", "/banner/create", kScopeContentWrite},
    {"POST", "/banner/delete/:id", kScopeContentWrite},
    {"POST", "/banner/update", kScopeContentWrite},
    {"POST", "/report/delete/:id", kScopeContentWrite},
    {"POST", "/report/update", kScopeContentWrite},
    {"POST", "/category/draft/save", kScopeContentWrite},
    {"GET", "/category/draft/list", kScopeContentWrite},
    {"GET", "/category/draft/detail/:id", kScopeContentWrite},
    {"POST", "/category/draft/delete/:id", kScopeContentWrite},
    {"GET", "/category/workflow/:id", kScopeContentWrite},
    {"POST", "/category/preview/link", kScopeContentWrite},
    {"POST", "/category/publish/:id", kScopeContentPublish},
    {"POST", "/category/unpublish/:id", kScopeContentPublish},
    {"POST", "/category/schedule", kScopeContentPublish},
    {"POST", "/article/draft/save", kScopeContentWrite},
    {"GET", "/article/draft/list", kScopeContentWrite},
    {"GET", "/article/draft/detail/:id", kScopeContentWrite},
    {"POST", "/article/draft/delete/:id", kScopeContentWrite},
    {"GET", "/article/workflow/:id", kScopeContentWrite},
    {"POST", "/article/preview/link", kScopeContentWrite},
    {"POST", "/article/publish/:id", kScopeContentPublish},
    {"POST", "/article/unpublish/:id", kScopeContentPublish},
    {"POST", "/article/schedule", kScopeContentPublish},
    {"POST", "/banner/draft/save", kScopeContentWrite},
    {"GET", "/banner/draft/list", kScopeContentWrite},
    {"GET", "/banner/draft/detail/:id", kScopeContentWrite},
    {"POST", "/banner/draft/delete/:id", kScopeContentWrite},
    {"GET", "/banner/workflow/:id", kScopeContentWrite},
    {"POST", "/banner/preview/link", kScopeContentWrite},
    {"POST", "/banner/publish/:id", kScopeContentPublish},
    {"POST", "/banner/unpublish/:id", kScopeContentPublish},
    {"POST", "/banner/schedule", kScopeContentPublish},
    {"POST", "/report/draft/save", kScopeContentWrite},
    {"GET", "/report/draft/list", kScopeContentWrite},
    {"GET", "/report/draft/detail/:id", kScopeContentWrite},
    {"POST", "/report/draft/delete/:id", kScopeContentWrite},
    {"GET", "/report/workflow/:id", kScopeContentWrite},
    {"POST", "/report/preview/link", kScopeContentWrite},
    {"POST", "/report/publish/:id", kScopeContentPublish},
    {"POST", "/report/unpublish/:id", kScopeContentPublish},
    {"POST", "/report/schedule", kScopeContentPublish},
    {"POST", "/upload/file", kScopeUploads},
    {"POST", "/upload/image", kScopeUploads},
    {"POST", "/upload/policy", kScopeUploads},
    {"GET", "/media/list", kScopeUploads},
    {"GET", "/media/detail/:id", kScopeUploads},
    {"POST", "/media/update", kScopeUploads},
    {"POST", "/media/delete/:id", kScopeUploads},
    {"GET", "/sync", kScopeMaintenance},
    {"GET", "/syncStatic", kScopeMaintenance},
    {"GET", "/revision/list", kScopeContentWrite},
    {"GET", "/revision/detail/:id", kScopeContentWrite},
    {"POST", "/revision/restore/:id", kScopeRevisionsRestore},
    {"GET", "/audit/list", kScopeAuditRead},
};

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run and copies no
// rows.
std::span<const RouteScope> RouteScopes() { return kRouteScopes; }

// Both parts are compared exactly, placeholder included: "POST" with "/article/delete/:id" gives
// content:write, while "/article/delete/42" or the method "post" matches no row. The path must
// already carry the group's base path, which router.cpp joins on before asking.
std::string_view ScopeOf(std::string_view method, std::string_view path) {
    // Scans from the top, so if two rows had the same method and path, the first would win.
    for (const RouteScope& r : kRouteScopes)
        if (r.method == method && r.path == path) return r.scope;
    // Empty can only mean a missing row, since each row names a scope. The router then prints a
    // notice and still registers the route.
    return {};
}

}  // namespace wren::api
