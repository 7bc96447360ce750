/*
 * Converts request identifiers and list filters into repository types, and opens repository
 * sessions on the service's Mongo handle.
 */
#include "api/resource.hpp"

#include "api/service.hpp"

namespace wren::api {

repo::RepoSession ApiSession::CreateRepoCtx() const { return repo::NewRepoSession(*Svc->Mongo); }

namespace resource {

Result<db::ObjectId> PathId(const http::Context& c) {
    auto id = db::ObjectId::FromHex(c.Param("id"));
    // Twenty-four zeros parse as hex but are still refused, as Update refuses a zero "_id".
    if (!id || id->IsZero()) return Fail(std::string(kBadId));
    return *id;
}

repo::Map ToRepoMap(const FilterMap& filter) {
    repo::Map out;
    for (const auto& [key, value] : filter) {
        std::visit([&](const auto& v) { out.Set(key, repo::Value(v)); }, value);
    }
    return out;
}

}  // namespace resource
}  // namespace wren::api
