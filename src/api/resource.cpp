/*
 * Reads pages of documents and carries out record writes for the content routes. ReadPage gives
 * the page search a callback into PageAnswer, which builds the envelope and list text as documents
 * arrive and closes it with the totals; without a stream, the page is returned whole. The write
 * functions share one choice: the change feed when Svc->Feed is set, which also gets the caller's
 * identifier, else the plain repository call.
 */
#include "api/resource.hpp"

#include "api/service.hpp"
#include "db/feed/feed.hpp"
#include "db/repo/result.hpp"
#include "http/exchange.hpp"
#include "util/json.hpp"

namespace wren::api {

repo::RepoSession ApiSession::CreateRepoCtx() const { return repo::NewRepoSession(*Svc->Mongo); }

namespace resource {

// Text that FromHex rejects and a well-formed identifier of 24 zeros get the same answer, so a
// caller holding a value need not test it for zero again.
Result<db::ObjectId> PathId(const http::Context& c) {
    auto id = db::ObjectId::FromHex(c.Param("id"));
    if (!id || id->IsZero()) return Fail(std::string(kBadId));
    return *id;
}

namespace {

// 1 << 20 is 1,048,576 bytes, the bound used when the configured Http.ListStreamBytes is zero or
// negative.
constexpr int64_t kListStreamBytes = 1 << 20;
// What is gathered before a chunk goes out: few writes, little held.
constexpr size_t kStreamChunk = 64 << 10;

// The answer of a page written in pieces, with the same writer calls as the held page's
// envelope (repo::WriteJson of a PageResult inside the envelope), so the bytes are the same.
class PageAnswer {
public:
    explicit PageAnswer(http::Context& c) : c_(c) {}

    Status Document(const bson_t& doc) {
        // The head is written with the first document, not in the constructor: the page may still
        // be held or fail, and then the status and headers must be untouched.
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
        // buf_ is emptied even when the write fails; the failure travels back through Document as
        // the callback's result.
        Status st = c_.Stream()->Write(buf_);
        buf_.clear();
        return st;
    }

    http::Context& c_;
    bool begun_ = false;
    // Must stay declared before w_, which is built from it: members are initialised in declaration
    // order.
    std::string buf_;
    json::Writer w_{buf_};
};

}  // namespace

PageRead ReadPage(http::Context& c, ApiSession& s, repo::PageSearchOptions options) {
    const int64_t bound = s.Svc->Conf->Http.ListStreamBytes > 0 ? s.Svc->Conf->Http.ListStreamBytes : kListStreamBytes;
    if (!c.Stream()) return {repo::RepoPageSearch(s.CreateRepoCtx(), options), false};
    PageAnswer answer(c);
    options.SpillBytes = static_cast<size_t>(bound);
    // The callback refers to answer in this frame, so the search must not call it after returning.
    options.Spill = [&answer](const bson_t& doc) { return answer.Document(doc); };
    Result<repo::PageResult> page = repo::RepoPageSearch(s.CreateRepoCtx(), options);
    if (!c.Streamed()) return {std::move(page), false};
    // A search that failed midway and a Finish that could not end the stream meet in done, so both
    // are logged and close the connection.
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
// No user on the session gives nullopt, which stays distinct from an empty identifier.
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

Result<repo::UpdateSummary> ReplaceRecord(const ApiSession& s, std::string_view collection, std::string_view id,
                                          const repo::Encoder& encode) {
    if (s.Svc->Feed) return s.Svc->Feed->Replace(s.CreateRepoCtx(), collection, callerOf(s), id, encode);
    return repo::RepoReplaceDoc(s.CreateRepoCtx(), collection, id, encode);
}

Result<repo::DeleteSummary> DeleteRecord(const ApiSession& s, std::string_view collection, std::string_view id) {
    if (s.Svc->Feed) return s.Svc->Feed->Delete(s.CreateRepoCtx(), collection, callerOf(s), id);
    return repo::RepoDeleteDoc(s.CreateRepoCtx(), collection, id);
}

}  // namespace resource
}  // namespace wren::api
