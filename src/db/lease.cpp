/*
 * Takes, renews, takes over and gives up a lease document in one MongoDB collection, fetching a
 * collection handle for each operation. A caller that fails to insert can read the current
 * document, judge its age and remove it exactly as read, then insert again. The tenure id stored
 * by a successful insert is what later renewals and the release match on, so both do nothing until
 * an insert succeeds.
 */
#include "db/lease.hpp"

#include <fmt/format.h>

#include "store/lease.hpp"
#include "store/mongo.hpp"

namespace wren::db {

struct SharedLease::Impl {
    std::shared_ptr<const MongoDB> mongo;
    std::string collection;
    bson_oid_t tenure{};
    bool held = false;
    // Set by Read and used up by RemoveAsSeen, so a removal is tied to one particular reading.
    std::optional<mongo::LeaseDoc> seen;
};

SharedLease::SharedLease(std::shared_ptr<const MongoDB> mongo, std::string collection)
    : impl_(std::make_unique<Impl>()) {
    impl_->mongo = std::move(mongo);
    impl_->collection = std::move(collection);
}

SharedLease::~SharedLease() = default;

Status SharedLease::Prepare() {
    mongo::PooledClient client(impl_->mongo->Client.get());
    if (!client.get()) return Fail("no database client");
    return mongo::EnsureLeaseIndex(client.get(), impl_->mongo->Database, impl_->collection);
}

Result<bool> SharedLease::Insert() {
    auto coll = impl_->mongo->GetCollection(impl_->collection);
    if (!coll) return Fail(coll.error());
    bson_oid_t id;
    if (!mongo::InsertLease(coll->get(), &id)) return false;
    bson_oid_copy(&id, &impl_->tenure);
    impl_->held = true;
    return true;
}

Result<std::optional<SharedLease::Holder>> SharedLease::Read() {
    auto coll = impl_->mongo->GetCollection(impl_->collection);
    if (!coll) return Fail(coll.error());
    impl_->seen = mongo::ReadLease(coll->get());
    if (!impl_->seen) return std::optional<Holder>();
    const mongo::LeaseDoc& d = *impl_->seen;
    return std::optional<Holder>(Holder{
        .tenure = d.tenure,
        .renewedMs = d.renewedMs,
        .who = fmt::format("pid {} on host {}", d.pid ? std::to_string(*d.pid) : "?", d.host),
    });
}

Result<bool> SharedLease::RemoveAsSeen() {
    if (!impl_->seen) return false;
    auto coll = impl_->mongo->GetCollection(impl_->collection);
    if (!coll) return Fail(coll.error());
    const bool removed = mongo::RemoveLeaseAsSeen(coll->get(), *impl_->seen);
    // Forgotten whether or not the removal matched, so another attempt needs a fresh Read.
    impl_->seen.reset();
    return removed;
}

Result<bool> SharedLease::Renew(const std::optional<Note>& note) {
    if (!impl_->held) return false;
    auto coll = impl_->mongo->GetCollection(impl_->collection);
    if (!coll) return Fail(coll.error());
    mongo::BsonPtr also;
    // Without a note `also` stays null; with one it holds a single subdocument, {"flip":
    // {resource, id, action, at}}.
    if (note) {
        also.reset(bson_new());
        bson_t flip;
        BSON_APPEND_DOCUMENT_BEGIN(also.get(), "flip", &flip);
        // The views need not end in NUL, so their lengths are passed explicitly.
        bson_append_utf8(&flip, "resource", -1, note->resource.data(), static_cast<int>(note->resource.size()));
        bson_append_utf8(&flip, "id", -1, note->id.data(), static_cast<int>(note->id.size()));
        bson_append_utf8(&flip, "action", -1, note->action.data(), static_cast<int>(note->action.size()));
        BSON_APPEND_DATE_TIME(&flip, "at", note->atMs);
        bson_append_document_end(also.get(), &flip);
    }
    auto renewed = mongo::RenewLease(coll->get(), impl_->tenure, also.get());
    // Only a definite false ends the tenure here; on an error `held` stays set and a later Renew
    // can try again.
    if (renewed && !*renewed) impl_->held = false;
    return renewed;
}

Status SharedLease::Release() {
    if (!impl_->held) return {};
    auto coll = impl_->mongo->GetCollection(impl_->collection);
    if (!coll) return Fail(coll.error());
    // Cleared before the delete, so even if that fails this object no longer acts as holder.
    impl_->held = false;
    return mongo::DeleteLease(coll->get(), impl_->tenure);
}

std::string SharedLease::Tenure() const {
    if (!impl_->held) return {};
    // An ObjectId prints as 24 hex digits, plus the closing NUL.
    char hex[25];
    bson_oid_to_string(&impl_->tenure, hex);
    return hex;
}

}  // namespace wren::db
