#pragma once
// A lease in the database for work that one copy at a time does (the scheduler): the
// store's lease document (store/lease.hpp) in a collection of its own, through the pool.
// Every call blocks its thread, so it is made from a thread of its own, never from an I/O
// thread; one object is used by one thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "util/error.hpp"

namespace wren::db {

class SharedLease {
public:
    SharedLease(std::shared_ptr<const MongoDB> mongo, std::string collection);
    ~SharedLease();
    SharedLease(const SharedLease&) = delete;
    SharedLease& operator=(const SharedLease&) = delete;

    // The unique index that keeps the lease one document.
    Status Prepare();

    // A fresh tenure: true when it is now this object's, false when another holds the lease.
    Result<bool> Insert();

    // The lease as it stands, when someone holds it.
    struct Holder {
        std::string tenure;  // its document's _id, unique to each tenure
        int64_t renewedMs = 0;
        std::string who;  // "pid N on host H"
    };
    Result<std::optional<Holder>> Read();

    // Removes the lease last read, only while it is still as read.
    Result<bool> RemoveAsSeen();

    // What a holder notes in its lease as it does a piece of its work.
    struct Note {
        std::string_view resource, id, action;
        int64_t atMs = 0;
    };
    // Renews this object's tenure (noting `note` beside the renewal time, when given): true
    // while it is current, false once another copy took it over. The holder's fence: a
    // write made only after this answered true was made while the tenure was current.
    Result<bool> Renew(const std::optional<Note>& note = std::nullopt);

    // Gives the tenure up (nothing when another took it over meanwhile).
    Status Release();

    // The current tenure's _id, empty while none is held.
    std::string Tenure() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wren::db
