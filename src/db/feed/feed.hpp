#pragma once
// The change feed: every content write becomes one event on a JetStream stream, subject
// "<feed.subject>.<resource>.<op>", delivered at least once, in write order per record,
// never lost once the write is in the database and never made for a write that did not
// happen, though MongoDB is written without transactions.
//
// How: a write first takes a hold on its record (a document keyed by the record in
// "feed_holds": one write per record at a time, so the record's state tells what the
// write did), then the next content version, then does its database work; once done it
// leaves the event in "feed_outbox" and lets the hold go. Each copy's publisher sends
// the outbox in version order with the event id as Nats-Msg-Id and deletes what the
// stream acknowledged. A hold whose writer died (its lease ran out) is settled by any
// copy: the record's state against what the hold noted before the write says whether the
// write happened, and only then is its event made.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "conf/app.hpp"
#include "db/db.hpp"
#include "db/repo/repo.hpp"
#include "util/error.hpp"

namespace wren::comm {
class NatsBus;
}

namespace wren::feed {

enum class Op { Create, Update, Delete };
std::string_view OpName(Op op);

// One event as it is published; listeners get it once the outbox holds it.
struct Event {
    std::string Id;  // also the Nats-Msg-Id: the resource, record, operation and version
    std::string Subject;
    std::string Resource;
    Op Operation = Op::Create;
    std::string RecordId;
    int64_t Version = 0;
    std::string Body;  // the JSON published
};
using Listener = std::function<void(const Event&)>;

// The event's JSON: {"id","resource","op","recordId","time","caller","version","record"}.
// `record` is the public JSON after the write, {"_id": ...} for a delete.
std::string EventBody(const Event& e, int64_t unixMillis, const std::optional<std::string>& caller,
                      std::string_view record);
// "<prefix>.<resource>.<op>"
std::string EventSubject(std::string_view prefix, std::string_view resource, Op op);
// "<resource>:<record id>:<op>:<write>": the same write always gives the same id, whoever
// makes its event.
std::string EventId(std::string_view resource, std::string_view recordId, Op op, std::string_view write);

struct OutboxStats {
    int64_t Depth = 0;         // events not yet acknowledged by the stream
    double OldestSeconds = 0;  // age of the oldest of them (0 when none)
    uint64_t Published = 0;    // events this copy had acknowledged
};

class Feed {
public:
    Feed(std::shared_ptr<const db::MongoDB> mongo, std::shared_ptr<comm::NatsBus> bus, conf::FeedConf conf,
         int64_t streamReplicas);
    ~Feed();
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // Before Start: called on the writer's fiber for each event as it enters the outbox,
    // with the record's state after the write in its body. Must not block.
    void AddListener(Listener l);
    // Makes the stream and starts this copy's publisher thread, which runs even when the
    // stream could not be made (the error then), and makes it later.
    Status Start();

    // The content writes; each returns what the plain repository call returns. `caller`
    // is the token's id, none on open routes.
    Result<std::string> Insert(const repo::RepoSession& s, std::string_view collection,
                               const std::optional<std::string>& caller, const repo::Encoder& encode);
    Result<repo::UpdateSummary> UpdateSet(const repo::RepoSession& s, std::string_view collection,
                                          const std::optional<std::string>& caller, std::string_view id,
                                          const repo::Encoder& encode, const repo::Map& unchanged = {});
    // The record replaced whole (an update event).
    Result<repo::UpdateSummary> Replace(const repo::RepoSession& s, std::string_view collection,
                                        const std::optional<std::string>& caller, std::string_view id,
                                        const repo::Encoder& encode);
    Result<repo::DeleteSummary> Delete(const repo::RepoSession& s, std::string_view collection,
                                       const std::optional<std::string>& caller, std::string_view id);

    // An uploaded file as content (resource "upload", its identifier the stored path):
    // `store` writes it at `file`; the event (create, or update when a file was there) carries
    // `record`. A copy that dies meanwhile is settled from the file's size and time.
    Status StoreFile(const repo::RepoSession& s, std::string_view path, const std::string& file,
                     const std::optional<std::string>& caller, std::string record,
                     const std::function<Status()>& store);

    OutboxStats Stats() const;
    const conf::FeedConf& Conf() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace wren::feed
