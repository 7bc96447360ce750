#pragma once
// Revisions and the audit trail: each content write made through the resource write
// primitives (resource.hpp) leaves one revision beside it, with the record as it was
// before and the change; refused tokens on write routes leave one too. The routes list
// them (a record's history, the audit trail) and restore a record as it was.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/controller.hpp"
#include "conf/app.hpp"
#include "db/db.hpp"
#include "db/repo/repo.hpp"
#include "http/context.hpp"
#include "http/metrics.hpp"

namespace wren::api {

class ApiRouter;
struct Service;

// This copy's part: the settings, the bound on recorded refusals, the counters and the
// sweeper thread of the retention.
class RevisionLog {
public:
    RevisionLog(conf::RevisionsConf conf, std::shared_ptr<const db::MongoDB> mongo);
    ~RevisionLog();
    RevisionLog(const RevisionLog&) = delete;
    RevisionLog& operator=(const RevisionLog&) = delete;

    const conf::RevisionsConf& Conf() const { return conf_; }
    // One refusal may be recorded now (within revisions.refusalsPerMinute); else it is
    // counted as dropped.
    bool TakeRefusal();
    // One round of the retention: bounded work, safe on every copy at once.
    void SweepOnce();

    std::atomic<uint64_t> Recorded{0};         // revisions stored by this copy
    std::atomic<uint64_t> Failures{0};         // revisions that could not be stored (logged)
    std::atomic<uint64_t> RefusalsDropped{0};  // refusals past the bound, not stored
    std::atomic<uint64_t> Swept{0};            // revisions the retention deleted

private:
    void run();

    conf::RevisionsConf conf_;
    std::shared_ptr<const db::MongoDB> mongo_;
    std::mutex mu_;  // the refusal bucket and the sweeper's wait; never held across a suspension
    std::condition_variable wake_;
    bool stop_ = false;
    double tokens_ = 0;
    std::chrono::steady_clock::time_point refilled_{};
    std::thread sweeper_;
};

// The revision log of `conf` with its metrics, its sweeper started; null when revisions
// are off or there is no database.
std::shared_ptr<RevisionLog> StartRevisions(const conf::RevisionsConf& conf, std::shared_ptr<db::MongoDB> mongo,
                                            http::Metrics& metrics);

namespace revisions {

enum class Op { Create, Update, Delete };
// What the write did: changed its record, found nothing to change, or failed.
enum class Written { Changed, Nothing, Failed };

// The operation a revision names: `writeOp` when set, else what the route does (the bulk
// rewrites "sync", the workflow's "publish" and "unpublish"), else the primitive's.
std::string_view OperationName(std::string_view writeOp, std::string_view route, Op op);

// One write being recorded. Begin reads the record's state before the write (one read by
// _id, for an update or a delete, only while revisions are on); Finish stores the
// revision. A write primitive is recorded by calling both around its database work.
class Recording {
public:
    static Recording Begin(const ApiSession& s, std::string_view collection, std::string_view id, Op op);
    // The same without the read: the write gives the state before itself (SetBefore).
    static Recording BeginUnread(const ApiSession& s, std::string_view collection, Op op);
    void SetBefore(mongo::BsonPtr before) { before_ = std::move(before); }
    // Whether anything is recorded.
    bool On() const { return s_ != nullptr; }
    // `change`: the fields written (none for a delete).
    void Finish(Written w, std::string_view recordId, const repo::Encoder* change);

private:
    Recording() = default;
    const ApiSession* s_ = nullptr;  // null: nothing is recorded
    std::string collection_;
    Op op_ = Op::Create;
    mongo::BsonPtr before_;
};

}  // namespace revisions

// Around the token check of a write route: a refusal it answers is recorded (op
// "refused", no record), within the per-copy bound.
http::HandlerFunc RecordRefusals(const Service& svc, http::HandlerFunc check);

// GET /revision/list, GET /revision/detail/{id}, POST /revision/restore/{id}, GET /audit/list.
void Revisions(ApiRouter& root);

}  // namespace wren::api
