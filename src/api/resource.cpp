#include "api/resource.hpp"

#include "api/service.hpp"
#include "db/feed/feed.hpp"

namespace wren::api {

repo::RepoSession ApiSession::CreateRepoCtx() const { return repo::NewRepoSession(*Svc->Mongo); }

namespace resource {

Result<db::ObjectId> PathId(const http::Context& c) {
    auto id = db::ObjectId::FromHex(c.Param("id"));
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

namespace {
std::optional<std::string> callerOf(const ApiSession& s) {
    if (!s.User) return std::nullopt;
    return s.User->ID;
}
}  // namespace

Result<std::string> AddRecord(const ApiSession& s, std::string_view collection, const repo::Encoder& encode) {
    if (s.Svc->Feed) return s.Svc->Feed->Insert(s.CreateRepoCtx(), collection, callerOf(s), encode);
    return repo::RepoAddDoc(s.CreateRepoCtx(), collection, encode);
}

Result<repo::UpdateSummary> SetRecordFields(const ApiSession& s, std::string_view collection, std::string_view id,
                                            const repo::Encoder& encode, const repo::Map& unchanged) {
    if (s.Svc->Feed) return s.Svc->Feed->UpdateSet(s.CreateRepoCtx(), collection, callerOf(s), id, encode, unchanged);
    return repo::RepoUpdateSetDoc(s.CreateRepoCtx(), collection, id, encode, unchanged);
}

Result<repo::DeleteSummary> DeleteRecord(const ApiSession& s, std::string_view collection, std::string_view id) {
    if (s.Svc->Feed) return s.Svc->Feed->Delete(s.CreateRepoCtx(), collection, callerOf(s), id);
    return repo::RepoDeleteDoc(s.CreateRepoCtx(), collection, id);
}

}  // namespace resource
}  // namespace wren::api
