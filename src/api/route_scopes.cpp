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

std::span<const RouteScope> RouteScopes() { return kRouteScopes; }

std::string_view ScopeOf(std::string_view method, std::string_view path) {
    for (const RouteScope& r : kRouteScopes)
        if (r.method == method && r.path == path) return r.scope;
    return {};
}

}  // namespace wren::api
