#pragma once
// The scope each token route needs of a token's "scope" claim: one row per route in
// route_scopes.cpp. A new token route adds its row there; the README's route table shows
// the same scope in its Scope column, and a unit test holds the three together.
#include <span>
#include <string_view>

namespace wren::api {

inline constexpr std::string_view kScopeContentWrite = "content:write";
inline constexpr std::string_view kScopeContentPublish = "content:publish";
inline constexpr std::string_view kScopeRevisionsRestore = "revisions:restore";
inline constexpr std::string_view kScopeAuditRead = "audit:read";
inline constexpr std::string_view kScopeMaintenance = "maintenance";
inline constexpr std::string_view kScopeUploads = "uploads";

struct RouteScope {
    std::string_view method;
    std::string_view path;  // as registered: "/category/delete/:id"
    std::string_view scope;
};

std::span<const RouteScope> RouteScopes();

// The scope the route needs; empty when the table has no row for it.
std::string_view ScopeOf(std::string_view method, std::string_view path);

}  // namespace wren::api
