#include "api/resource.hpp"

#include "api/revisions.hpp"
#include "api/service.hpp"
#include "db/feed/feed.hpp"
#include "db/repo/result.hpp"
#include "db/repo/revisions.hpp"
#include "http/exchange.hpp"
#include "util/json.hpp"

namespace wren::api {

repo::RepoSession ApiSession::CreateRepoCtx() const { return repo::NewRepoSession(*Svc->Mongo); }

namespace resource {

Result<db::ObjectId> PathId(const http::Context& c) {
    auto id = db::ObjectId::FromHex(c.Param("id"));
    if (!id || id->IsZero()) return Fail(std::string(kBadId));
    return *id;
}

namespace {

constexpr int64_t kListStreamBytes = 1 << 20;
// What is gathered before a chunk goes out: few writes, little held.
constexpr size_t kStreamChunk = 64 << 10;

// The answer of a page written in pieces, with the same writer calls as the held page's
// envelope (repo::WriteJson of a PageResult inside the envelope), so the bytes are the same.
class PageAnswer {
public:
    explicit PageAnswer(http::Context& c) : c_(c) {}

    Status Document(const bson_t& doc) {
        if (!begun_) {
            begun_ = true;
            c_.Status(200);
            c_.SetHeader("Content-Type", "application/json; charset=utf-8");
            c_.SetHeader("Cache-Control", "no-cache");
            buf_ = EnvelopeHead(200);
            w_.BeginObject().Key("list").BeginArray();
        }
        repo::WriteJson(w_, doc);
        return buf_.size() >= kStreamChunk ? flush() : Status();
    }

    Status Finish(const repo::PageResult& page) {
        w_.EndArray();
        w_.Key("total").Int(page.Total).Key("page").Int(page.Page).Key("size").Int(page.Size);
        w_.EndObject();
        buf_ += EnvelopeTail("");
        return c_.Stream()->End(buf_);
    }

private:
    Status flush() {
        Status st = c_.Stream()->Write(buf_);
        buf_.clear();
        return st;
    }

    http::Context& c_;
    bool begun_ = false;
    std::string buf_;
    json::Writer w_{buf_};
};

}  // namespace

PageRead ReadPage(http::Context& c, ApiSession& s, repo::PageSearchOptions options) {
    const int64_t bound = s.Svc->Conf->Http.ListStreamBytes > 0 ? s.Svc->Conf->Http.ListStreamBytes : kListStreamBytes;
    if (!c.Stream()) return {repo::RepoPageSearch(s.CreateRepoCtx(), options), false};
    PageAnswer answer(c);
    options.SpillBytes = static_cast<size_t>(bound);
    options.Spill = [&answer](const bson_t& doc) { return answer.Document(doc); };
    Result<repo::PageResult> page = repo::RepoPageSearch(s.CreateRepoCtx(), options);
    if (!c.Streamed()) return {std::move(page), false};
    Status done = page ? answer.Finish(*page) : Status(Fail(page.error()));
    if (!done) {
        log::Errorf("list of {} cut short after its answer began: {}", options.CollectName, done.error().Text());
        c.CloseAfterResponse();
        return {Fail(std::move(done.error())), true};
    }
    return {std::move(page), true};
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

// Each write is recorded as a revision around its database work (revisions.hpp): a
// primitive added beside these takes the same Begin and Finish.
Result<std::string> AddRecord(const ApiSession& s, std::string_view collection, const repo::Encoder& encode) {
    auto rev = revisions::Recording::Begin(s, collection, {}, revisions::Op::Create);
    auto added = s.Svc->Feed ? s.Svc->Feed->Insert(s.CreateRepoCtx(), collection, callerOf(s), encode)
                             : repo::RepoAddDoc(s.CreateRepoCtx(), collection, encode);
    rev.Finish(added ? revisions::Written::Changed : revisions::Written::Failed, added ? *added : "", &encode);
    return added;
}

Result<repo::UpdateSummary> SetRecordFields(const ApiSession& s, std::string_view collection, std::string_view id,
                                            const repo::Encoder& encode, const repo::Map& unchanged) {
    auto rev = revisions::Recording::Begin(s, collection, id, revisions::Op::Update);
    auto updated = s.Svc->Feed
                       ? s.Svc->Feed->UpdateSet(s.CreateRepoCtx(), collection, callerOf(s), id, encode, unchanged)
                       : repo::RepoUpdateSetDoc(s.CreateRepoCtx(), collection, id, encode, unchanged);
    rev.Finish(!updated                    ? revisions::Written::Failed
               : updated->MatchedCount > 0 ? revisions::Written::Changed
                                           : revisions::Written::Nothing,
               id, &encode);
    return updated;
}

Result<repo::UpdateSummary> ReplaceRecord(const ApiSession& s, std::string_view collection, std::string_view id,
                                          const repo::Encoder& encode) {
    auto rev = revisions::Recording::Begin(s, collection, id, revisions::Op::Update);
    auto replaced = s.Svc->Feed ? s.Svc->Feed->Replace(s.CreateRepoCtx(), collection, callerOf(s), id, encode)
                                : repo::RepoReplaceDoc(s.CreateRepoCtx(), collection, id, encode);
    rev.Finish(!replaced                    ? revisions::Written::Failed
               : replaced->MatchedCount > 0 ? revisions::Written::Changed
                                            : revisions::Written::Nothing,
               id, &encode);
    return replaced;
}

Result<repo::DeleteSummary> DeleteRecord(const ApiSession& s, std::string_view collection, std::string_view id) {
    if (!s.Svc->Feed) {
        // One round trip: the delete gives back the record it removed.
        auto rev = revisions::Recording::BeginUnread(s, collection, revisions::Op::Delete);
        if (rev.On()) {
            auto removed = repo::RevDeleteReturning(s.CreateRepoCtx(), collection, id);
            if (!removed) {
                rev.Finish(revisions::Written::Failed, id, nullptr);
                return Fail(std::move(removed.error()));
            }
            rev.SetBefore(std::move(removed->Record));
            rev.Finish(removed->Summary.DeletedCount > 0 ? revisions::Written::Changed : revisions::Written::Nothing,
                       id, nullptr);
            return removed->Summary;
        }
    }
    auto rev = revisions::Recording::Begin(s, collection, id, revisions::Op::Delete);
    auto deleted = s.Svc->Feed ? s.Svc->Feed->Delete(s.CreateRepoCtx(), collection, callerOf(s), id)
                               : repo::RepoDeleteDoc(s.CreateRepoCtx(), collection, id);
    rev.Finish(!deleted                    ? revisions::Written::Failed
               : deleted->DeletedCount > 0 ? revisions::Written::Changed
                                           : revisions::Written::Nothing,
               id, nullptr);
    return deleted;
}

}  // namespace resource
}  // namespace wren::api
