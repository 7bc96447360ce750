#include "api/workflow.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "api/cached_reads.hpp"
#include "api/category.hpp"
#include "api/preview_token.hpp"
#include "api/resource.hpp"
#include "api/router.hpp"
#include "api/service.hpp"
#include "api/site_search.hpp"
#include "db/repo/drafts.hpp"
#include "util/crypto.hpp"

namespace wren::api::workflow {
namespace {

constexpr std::string_view kNoDraft = "未找到该草稿";
constexpr std::string_view kNoDraftToSchedule = "没有草稿，不能定时发布";
constexpr std::string_view kBadTime = "时间格式错误：应为 RFC 3339，如 2027-01-04T09:30:00+08:00";
constexpr std::string_view kUnpublishBeforePublish = "下线时间须晚于发布时间";
constexpr std::string_view kBadTtl = "ttl 须为正整数秒";
constexpr std::string_view kPreviewInvalid = "预览链接无效";
constexpr std::string_view kPreviewExpired = "预览链接已过期";
constexpr std::string_view kPreviewGone = "预览的草稿已不存在";
constexpr std::string_view kUnknownResource = "unknown resource";

// A publish whose caller vanished after its claim (its copy died) leaves the claim; past
// this long another caller may take it over. A publish takes milliseconds.
constexpr int64_t kClaimStaleMillis = 60'000;
// A publish's claim outlives it by far more than any caller takes between reading a draft
// and claiming it.
constexpr int64_t kClaimKeptMillis = 86'400'000;
// A preview link asked for without a lifetime lives a day (or the setting's bound, if shorter).
constexpr int64_t kDefaultPreviewSeconds = 86'400;

// What differs between the resources, as their public routes have it.
struct Kind {
    std::string_view name;  // the resource, also its collection and its routes' prefix
    repo::SortSpec sort;    // the public list's order
    bool cidIsId = false;   // the list's "cid" filter names a category by identifier
    bool searched = false;  // the search index hears of its writes
    Result<bool> (*publish)(ApiSession&, const struct Kind&, std::string_view id) = nullptr;
    Result<bool> (*unpublish)(ApiSession&, const struct Kind&, std::string_view id) = nullptr;
    Reply (*save)(http::Context&, ApiSession&, const struct Kind&) = nullptr;
    // The JSON form of a stored record, as the public detail writes it.
    Result<std::string> (*json)(const bson_t& stored) = nullptr;
    // The record's creation time as stored, none without a record.
    Result<std::optional<model::Time>> (*created)(ApiSession&, const struct Kind&, std::string_view id) = nullptr;
};

std::string callerOf(const ApiSession& s) { return s.User ? s.User->ID : std::string(); }

// After a flip changed a public record. A write route moves the cache's version itself;
// a flip run from elsewhere (the scheduler) must, and moving it twice costs one advance.
void touched(const ApiSession& s, const Kind& k, std::string_view id) {
    if (s.Svc->Cache) ContentChanged(*s.Svc->Cache);
    if (k.searched) SearchTouched(*s.Svc, std::string(id));
}

template <model::Record R>
Result<bool> publishAs(ApiSession& s, const Kind& k, std::string_view id) {
    const auto oid = db::ObjectId::FromHex(id);
    if (!oid || oid->IsZero()) return Fail(std::string(resource::kBadId));
    const auto ctx = s.CreateRepoCtx();
    R record{};
    auto meta = repo::DraftRead(ctx, k.name, id,
                                [&record](const bson_t& doc) { return model::DecodeBson(doc, record); });
    if (!meta) return Fail(std::move(meta.error()));
    if (!*meta || !(*meta)->HasRecord) return false;
    const model::Time now = model::Time::Now();
    // The claim is the compare: of the callers that read this content only one takes it, so
    // the public write below happens once per content saved.
    auto claimed = repo::DraftClaim(ctx, k.name, id, (*meta)->Rev, now,
                                    model::Time::FromUnixMillis(now.UnixMillis() - kClaimStaleMillis));
    if (!claimed) return Fail(std::move(claimed.error()));
    if (!*claimed) return false;
    record.Id = *oid;
    const repo::Encoder encode = [&record](bson_t* doc) { model::AppendBson(record, doc); };
    auto replaced = resource::ReplaceRecord(s, k.name, id, encode);
    if (!replaced) return Fail(std::move(replaced.error()));
    if (replaced->MatchedCount == 0) {
        auto added = resource::AddRecord(s, k.name, encode);
        if (!added) return Fail(std::move(added.error()));
    }
    if (Status st = repo::DraftPublished(ctx, k.name, id, (*meta)->Rev, model::Time::Now(),
                                         model::Time::FromUnixMillis(now.UnixMillis() - kClaimKeptMillis));
        !st)
        return Fail(std::move(st.error()));
    touched(s, k, id);
    return true;
}

template <model::Record R>
Result<bool> unpublishAs(ApiSession& s, const Kind& k, std::string_view id) {
    const auto oid = db::ObjectId::FromHex(id);
    if (!oid || oid->IsZero()) return Fail(std::string(resource::kBadId));
    const auto ctx = s.CreateRepoCtx();
    R record{};
    auto found = repo::RepoSeachDoc(ctx, repo::DocSearchOptions{std::string(k.name), {{"_id", *oid}}, {}}, record);
    if (!found) return Fail(std::move(found.error()));
    if (!*found) {
        // Nothing public: a due unpublishAt is spent all the same.
        if (Status st = repo::DraftClearUnpublish(ctx, k.name, id); !st) return Fail(std::move(st.error()));
        return false;
    }
    // The draft first: a copy that dies between the two steps loses no content.
    if (Status st = repo::DraftTakeBack(
            ctx, k.name, id, [&record](bson_t* doc) { model::AppendBson(record, doc); }, model::Time::Now(),
            callerOf(s));
        !st)
        return Fail(std::move(st.error()));
    auto deleted = resource::DeleteRecord(s, k.name, id);
    if (!deleted) return Fail(std::move(deleted.error()));
    if (deleted->DeletedCount == 0) return false;
    touched(s, k, id);
    return true;
}

template <model::Record R>
Result<std::optional<model::Time>> createdOf(ApiSession& s, const Kind& k, std::string_view id) {
    const auto ctx = s.CreateRepoCtx();
    R draft{};
    auto meta = repo::DraftRead(ctx, k.name, id, [&draft](const bson_t& doc) { return model::DecodeBson(doc, draft); });
    if (!meta) return Fail(std::move(meta.error()));
    if (*meta && (*meta)->HasRecord && !draft.CreateTime.IsZero()) return draft.CreateTime;
    R published{};
    auto found = repo::RepoSeachDoc(
        ctx, repo::DocSearchOptions{std::string(k.name), {{"_id", db::ObjectId::Parse(id)}}, {"createTime"}},
        published);
    if (!found) return Fail(std::move(found.error()));
    if (*found && !published.CreateTime.IsZero()) return published.CreateTime;
    return std::nullopt;
}

// The body as for a create: the whole record. A working copy keeps the creation time of
// the record it copies; a new record's draft gets a fresh identifier.
template <model::Record R>
Reply saveAs(http::Context& c, ApiSession& s, const Kind& k) {
    Result<R> record = resource::BindBody<R>(c);
    if (!record) return record.error();
    if (record->Id.IsZero()) record->Id = db::ObjectId::Generate();
    // Published, the draft is the record a create would have stored.
    if constexpr (std::is_same_v<R, model::Category>) NewCategoryDefaults(*record);
    const std::string id = record->Id.Hex();
    auto created = k.created(s, k, id);
    if (!created) return created.error();
    const model::Time now = model::Time::Now();
    record->CreateTime = created->value_or(now);
    record->UpdateTime = now;
    if (Status st = repo::DraftPut(
            s.CreateRepoCtx(), k.name, id, [&](bson_t* doc) { model::AppendBson(*record, doc); }, now, callerOf(s));
        !st)
        return st.error();
    return Ok(id);
}

template <model::Record R>
Result<std::string> jsonOf(const bson_t& stored) {
    R record{};
    if (Status st = model::DecodeBson(stored, record); !st) return Fail(std::move(st.error()));
    return model::ToJson(record);
}

template <model::Record R>
Kind kindOf(repo::SortSpec sort, bool cidIsId = false, bool searched = false) {
    return Kind{R::kCollection, std::move(sort), cidIsId,   searched,    publishAs<R>,
                unpublishAs<R>, saveAs<R>,       jsonOf<R>, createdOf<R>};
}

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = {
        kindOf<model::Article>({{"sort", 1}, {"createTime", -1}}, true, true),
        kindOf<model::Banner>({{"sort", 1}, {"createTime", -1}}),
        kindOf<model::Category>({{"sort", 1}, {"createTime", 1}}),
        kindOf<model::Report>({{"createTime", -1}}),
    };
    return all;
}

const Kind* kindNamed(std::string_view name) {
    for (const Kind& k : kinds())
        if (k.name == name) return &k;
    return nullptr;
}

void writeTime(json::Writer& w, const std::optional<model::Time>& t) {
    if (t) w.String(model::FormatRfc3339(*t));
    else w.Null();
}

std::string_view stateOf(const repo::DraftMeta& m, bool published) {
    if (m.HasRecord && m.PublishAt) return "scheduled";
    if (m.HasRecord) return published ? "pending" : "draft";
    return "published";
}

// The draft's record in its JSON form with "workflow" beside its fields.
std::string draftItem(const std::string& recordJson, const repo::DraftMeta& m, bool published) {
    std::string out = recordJson;
    out.pop_back();  // the record object's "}": a record always has fields before it
    out += ",\"workflow\":";
    json::Writer w(out);
    w.BeginObject();
    w.Key("state").String(stateOf(m, published));
    w.Key("publishAt");
    writeTime(w, m.PublishAt);
    w.Key("unpublishAt");
    writeTime(w, m.UnpublishAt);
    w.Key("updatedAt").String(model::FormatRfc3339(m.UpdatedAt));
    w.Key("by").String(m.By);
    w.EndObject();
    out += '}';
    return out;
}

Result<bool> isPublished(ApiSession& s, const Kind& k, std::string_view id) {
    return repo::RepoSeachDoc(s.CreateRepoCtx(),
                              repo::DocSearchOptions{std::string(k.name), {{"_id", db::ObjectId::Parse(id)}}, {"_id"}},
                              [](const bson_t&) -> Status { return {}; });
}

// ---- handlers

Reply draftSave(http::Context& c, ApiSession& s, const Kind& k) { return k.save(c, s, k); }

Reply draftList(http::Context& c, ApiSession& s, const Kind& k) {
    const PageQuery q = UtilQueryPageSize(c);
    // The public list's filter, on the draft's record.
    repo::Map filter{{"resource", std::string(k.name)}, {"record", repo::Map{{"$exists", true}}}};
    for (const auto& e : resource::ToRepoMap(q.query)) {
        repo::Value v = e.Val;
        if (k.cidIsId && e.Key == "cid" && v.Text()) v = db::ObjectId::Parse(*v.Text());
        filter.Set("record." + e.Key, std::move(v));
    }
    repo::SortSpec sort;
    for (const auto& [field, dir] : k.sort) sort.emplace_back("record." + field, dir);
    auto page = repo::RepoPageSearch(s.CreateRepoCtx(), {.CollectName = std::string(repo::kDraftsCollection),
                                                         .Page = q.page,
                                                         .Size = q.size,
                                                         .Query = std::move(filter),
                                                         .Project = {},
                                                         .Sort = std::move(sort)});
    if (!page) return page.error();
    std::vector<std::pair<repo::DraftMeta, std::string>> items;
    Status decoded;
    page->List.ForEach([&](const bson_t& doc) {
        if (!decoded) return;
        repo::DraftMeta meta;
        std::string json;
        decoded = repo::DraftDecode(doc, meta, [&](const bson_t& record) -> Status {
            auto j = k.json(record);
            if (!j) return Fail(std::move(j.error()));
            json = std::move(*j);
            return {};
        });
        items.emplace_back(std::move(meta), std::move(json));
    });
    if (!decoded) return decoded.error();
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.first.Id);
    auto published = repo::ExistingIds(s.CreateRepoCtx(), k.name, ids);
    if (!published) return published.error();
    std::string out;
    json::Writer w(out);
    w.BeginObject().Key("list").BeginArray();
    for (const auto& [meta, json] : items) w.Raw(draftItem(json, meta, published->contains(meta.Id)));
    w.EndArray();
    w.Key("total").Int(page->Total).Key("page").Int(page->Page).Key("size").Int(page->Size);
    w.EndObject();
    return Ok(RawJson{std::move(out)});
}

Reply draftDetail(http::Context& c, ApiSession& s, const Kind& k) {
    auto id = resource::PathId(c);
    if (!id) return id.error();
    std::string json;
    auto meta = repo::DraftRead(s.CreateRepoCtx(), k.name, id->Hex(), [&](const bson_t& record) -> Status {
        auto j = k.json(record);
        if (!j) return Fail(std::move(j.error()));
        json = std::move(*j);
        return {};
    });
    if (!meta) return meta.error();
    if (!*meta || !(*meta)->HasRecord) return Fail(std::string(kNoDraft));
    auto published = isPublished(s, k, id->Hex());
    if (!published) return published.error();
    return Ok(RawJson{draftItem(json, **meta, *published)});
}

// {"state","published","draft","publishAt","unpublishAt"} of any record.
Reply stateOfRecord(ApiSession& s, const Kind& k, const db::ObjectId& id) {
    auto meta = repo::DraftRead(s.CreateRepoCtx(), k.name, id.Hex());
    if (!meta) return meta.error();
    auto published = isPublished(s, k, id.Hex());
    if (!published) return published.error();
    const bool draft = *meta && (*meta)->HasRecord;
    if (!draft && !*published) return Fail(std::string(resource::kNotFound));
    const repo::DraftMeta none;
    const repo::DraftMeta& m = *meta ? **meta : none;
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("state").String(stateOf(m, *published));
    w.Key("published").Bool(*published);
    w.Key("draft").Bool(draft);
    w.Key("publishAt");
    writeTime(w, m.PublishAt);
    w.Key("unpublishAt");
    writeTime(w, m.UnpublishAt);
    w.EndObject();
    return Ok(RawJson{std::move(out)});
}

Reply workflowState(http::Context& c, ApiSession& s, const Kind& k) {
    auto id = resource::PathId(c);
    if (!id) return id.error();
    return stateOfRecord(s, k, *id);
}

Reply publishNow(http::Context& c, ApiSession& s, const Kind& k) {
    auto id = resource::PathId(c);
    if (!id) return id.error();
    return k.publish(s, k, id->Hex());
}

Reply unpublishNow(http::Context& c, ApiSession& s, const Kind& k) {
    auto id = resource::PathId(c);
    if (!id) return id.error();
    return k.unpublish(s, k, id->Hex());
}

Reply discard(http::Context& c, ApiSession& s, const Kind& k) {
    auto id = resource::PathId(c);
    if (!id) return id.error();
    auto published = isPublished(s, k, id->Hex());
    if (!published) return published.error();
    // An unpublishAt means something only while there is a public record to take back.
    return repo::DraftDiscard(s.CreateRepoCtx(), k.name, id->Hex(), *published);
}

// A schedule time from the body: absent leaves it, null clears it, a text is read as RFC 3339.
std::optional<repo::TimeChange> timeChange(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end()) return repo::TimeChange{};
    if (it->is_null()) return repo::TimeChange{std::optional<model::Time>{}};
    if (!it->is_string()) return std::nullopt;
    auto t = model::ParseRfc3339(it->get<std::string>());
    if (!t) return std::nullopt;
    return repo::TimeChange{std::optional<model::Time>{*t}};
}

Result<db::ObjectId> bodyId(const nlohmann::json& body) {
    if (!body.is_object() || !body.contains("_id") || !body["_id"].is_string())
        return Fail(std::string(resource::kBadId));
    auto id = db::ObjectId::FromHex(body["_id"].get<std::string>());
    if (!id || id->IsZero()) return Fail(std::string(resource::kBadId));
    return *id;
}

Reply schedule(http::Context& c, ApiSession& s, const Kind& k) {
    const nlohmann::json body = nlohmann::json::parse(c.Body(), nullptr, false);
    auto id = bodyId(body);
    if (!id) return id.error();
    const auto publishAt = timeChange(body, "publishAt");
    const auto unpublishAt = timeChange(body, "unpublishAt");
    if (!publishAt || !unpublishAt) return Fail(std::string(kBadTime));
    const auto ctx = s.CreateRepoCtx();
    auto meta = repo::DraftRead(ctx, k.name, id->Hex());
    if (!meta) return meta.error();
    const bool draft = *meta && (*meta)->HasRecord;
    // A publishAt needs something to publish; an unpublishAt something public or to be.
    if (*publishAt && **publishAt && !draft) return Fail(std::string(kNoDraftToSchedule));
    // The two times as they will stand: taking a record back before it goes out would leave
    // it published for good once its publishAt runs.
    const auto after = [](const repo::TimeChange& change, const std::optional<model::Time>& now) {
        return change ? *change : now;
    };
    const auto goesOut = after(*publishAt, *meta ? (*meta)->PublishAt : std::nullopt);
    const auto comesBack = after(*unpublishAt, *meta ? (*meta)->UnpublishAt : std::nullopt);
    if (goesOut && comesBack && comesBack->UnixMillis() <= goesOut->UnixMillis())
        return Fail(std::string(kUnpublishBeforePublish));
    if (!draft) {
        auto published = isPublished(s, k, id->Hex());
        if (!published) return published.error();
        if (!*published) return Fail(std::string(resource::kNotFound));
    }
    if (Status st = repo::DraftSchedule(ctx, k.name, id->Hex(), *publishAt, *unpublishAt, model::Time::Now(),
                                        callerOf(s));
        !st)
        return st.error();
    return stateOfRecord(s, k, *id);
}

std::string previewKey(const ApiSession& s) {
    // Every copy shares http.sessionKey, so their links agree; without one, a key of this
    // process alone (links then hold until it stops).
    static const std::string processKey = crypto::RandomBytes(32);
    const std::string& secret = s.Svc->Conf->Http.SessionKey;
    return PreviewKey(secret.empty() ? processKey : secret);
}

Reply previewLink(http::Context& c, ApiSession& s, const Kind& k) {
    const nlohmann::json body = nlohmann::json::parse(c.Body(), nullptr, false);
    auto id = bodyId(body);
    if (!id) return id.error();
    const int64_t bound = std::max<int64_t>(s.Svc->Conf->Workflow.PreviewMaxSeconds, 1);
    int64_t ttl = std::min(kDefaultPreviewSeconds, bound);
    if (auto it = body.find("ttl"); it != body.end()) {
        if (!it->is_number_integer() || it->get<int64_t>() <= 0) return Fail(std::string(kBadTtl));
        ttl = std::min(it->get<int64_t>(), bound);
    }
    auto meta = repo::DraftRead(s.CreateRepoCtx(), k.name, id->Hex());
    if (!meta) return meta.error();
    if (!*meta || !(*meta)->HasRecord) return Fail(std::string(kNoDraft));
    const model::Time expires = model::Time::FromUnixMillis((model::Time::Now().Unix + ttl) * 1000);
    const std::string token = SignPreview(previewKey(s), {std::string(k.name), id->Hex(), expires.Unix});
    std::string out;
    json::Writer w(out);
    w.BeginObject().Key("token").String(token).Key("expiresAt").String(model::FormatRfc3339(expires)).EndObject();
    return Ok(RawJson{std::move(out)});
}

Reply preview(http::Context& c, ApiSession& s, const Kind& k) {
    const std::string token = c.Query("token").value_or("");
    auto claim = VerifyPreview(previewKey(s), token, model::Time::Now().Unix);
    if (!claim) return Fail(std::string(claim.error() == PreviewFault::Expired ? kPreviewExpired : kPreviewInvalid));
    // A link names its resource: one made for an article is no key to a banner.
    if (claim->Resource != k.name) return Fail(std::string(kPreviewInvalid));
    std::string json;
    auto meta = repo::DraftRead(s.CreateRepoCtx(), k.name, claim->Id, [&](const bson_t& record) -> Status {
        auto j = k.json(record);
        if (!j) return Fail(std::move(j.error()));
        json = std::move(*j);
        return {};
    });
    if (!meta) return meta.error();
    if (!*meta || !(*meta)->HasRecord) return Fail(std::string(kPreviewGone));
    return Ok(RawJson{std::move(json)});
}

Handler bound(Reply (*h)(http::Context&, ApiSession&, const Kind&), const Kind& k) {
    return [h, &k](http::Context& c, ApiSession& s) { return h(c, s, k); };
}

}  // namespace

namespace {
// A flip's writes are recorded under its own name, whether a route or the scheduler runs it.
class WriteOpNamed {
public:
    WriteOpNamed(ApiSession& s, std::string_view op) : s(s), was(s.WriteOp) { s.WriteOp = op; }
    ~WriteOpNamed() { s.WriteOp = was; }
    WriteOpNamed(const WriteOpNamed&) = delete;
    WriteOpNamed& operator=(const WriteOpNamed&) = delete;

private:
    ApiSession& s;
    std::string_view was;
};
}  // namespace

Result<bool> Publish(ApiSession& s, std::string_view resource, std::string_view id) {
    const Kind* k = kindNamed(resource);
    if (!k) return Fail(std::string(kUnknownResource) + " \"" + std::string(resource) + "\"");
    WriteOpNamed named(s, "publish");
    return k->publish(s, *k, id);
}

Result<bool> Unpublish(ApiSession& s, std::string_view resource, std::string_view id) {
    const Kind* k = kindNamed(resource);
    if (!k) return Fail(std::string(kUnknownResource) + " \"" + std::string(resource) + "\"");
    WriteOpNamed named(s, "unpublish");
    return k->unpublish(s, *k, id);
}

Result<std::vector<Due>> DueBefore(ApiSession& s, model::Time now, size_t limit) {
    auto due = repo::DraftDue(s.CreateRepoCtx(), now, limit);
    if (!due) return Fail(std::move(due.error()));
    std::vector<Due> out;
    out.reserve(due->size());
    for (auto& d : *due) {
        out.push_back(Due{std::move(d.Resource), std::move(d.Id),
                          d.Action == repo::DraftAction::Publish ? Due::Action::Publish : Due::Action::Unpublish,
                          d.At});
    }
    return out;
}

void Routes(ApiRouter& root) {
    for (const Kind& k : kinds()) {
        std::string p = "/";
        p += k.name;
        root.POSTJWT(p + "/draft/save", bound(draftSave, k));
        root.GETJWT(p + "/draft/list", bound(draftList, k));
        root.GETJWT(p + "/draft/detail/:id", bound(draftDetail, k));
        root.POSTJWT(p + "/draft/delete/:id", bound(discard, k));
        root.GETJWT(p + "/workflow/:id", bound(workflowState, k));
        root.POSTJWT(p + "/publish/:id", bound(publishNow, k));
        root.POSTJWT(p + "/unpublish/:id", bound(unpublishNow, k));
        root.POSTJWT(p + "/schedule", bound(schedule, k));
        root.POSTJWT(p + "/preview/link", bound(previewLink, k));
        // The link is the reader's credential: no editor's token, and never from the answer
        // cache (a draft's saves do not move the content version).
        root.GET(p + "/preview", bound(preview, k));
    }
}

}  // namespace wren::api::workflow
