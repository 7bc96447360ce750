// The editors' workflow through the real service, database and Redis: drafts the public
// never sees, working copies beside the public record, publishing and taking back, preview
// links, and public answers that stay byte for byte what they were.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <latch>
#include <thread>

#include "api/cached_reads.hpp"
#include "api/preview_token.hpp"
#include "api/service.hpp"
#include "api/workflow.hpp"
#include "comm/redis_client.hpp"
#include "db/model/time.hpp"
#include "store/mongo.hpp"
#include "support/answers.hpp"
#include "support/mongo_fixture.hpp"
#include "support/wren_service.hpp"

using namespace wren::e2e;
using nlohmann::json;

namespace {

const WrenExtras kCacheOn{.yaml = "cache: {enabled: true}\n"};
// The key the test configuration's http.sessionKey gives preview links.
const std::string kPreviewKey = wren::api::PreviewKey("wren-test-14by");

std::string body(const std::optional<HttpResponse>& r) { return r ? r->body : std::string("<no answer>"); }

std::string resultId(const json& answer) {
    EXPECT_EQ(answer["errorNo"], 200) << answer.dump();
    return answer["result"].is_string() ? answer["result"].get<std::string>() : "";
}

int64_t nowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The public answers a reader sees of the article list, one article and the title search.
struct PublicView {
    std::string list, detail, search;
    friend bool operator==(const PublicView&, const PublicView&) = default;
};
PublicView publicView(WrenService& svc, const std::string& id) {
    return {body(svc.Http().Get("/article/list")), body(svc.Http().Get("/article/detail/" + id)),
            body(svc.Http().Get("/article/search?" + QueryParam({{"key", "news"}})))};
}

}  // namespace

// draft → preview → publish → working copy → publish → unpublish → discard, with the cache
// on: the public never sees a draft, sees each publish on its next read, and an article
// that never had a draft answers the same bytes throughout.
TEST(Workflow, DraftToPublishedAndBack) {
    WREN_START_SERVICE(svc, "wf_flow", kCacheOn);
    const std::string other = resultId(Envelope(svc.PostAsEditor(
        "/article/create", R"({"title":"news of the day","summary":"s","content":"<p>c</p>","sort":1})")));
    const PublicView before = publicView(svc, other);
    const std::string missing = "65b0000000000000000000aa";

    // A new article's draft: a fresh id, nowhere in the public answers.
    const std::string id = resultId(Envelope(svc.PostAsEditor(
        "/article/draft/save", R"({"title":"news draft","summary":"d","content":"<p>draft</p>","sort":2})")));
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(publicView(svc, other), before);
    EXPECT_EQ(Envelope(svc.Http().Get("/article/detail/" + id))["errorDesc"], "未找到该数据");

    const json listed = Envelope(svc.GetAsEditor("/article/draft/list"));
    ASSERT_EQ(listed["result"]["total"], 1) << listed.dump();
    const json item = listed["result"]["list"][0];
    EXPECT_EQ(item["_id"], id);
    EXPECT_EQ(item["title"], "news draft");
    EXPECT_EQ(item["workflow"]["state"], "draft");
    EXPECT_EQ(item["workflow"]["by"], "editor");
    EXPECT_TRUE(item["workflow"]["publishAt"].is_null());
    EXPECT_EQ(Envelope(svc.GetAsEditor("/article/draft/detail/" + id))["result"], item);
    const json state = Envelope(svc.GetAsEditor("/article/workflow/" + id))["result"];
    EXPECT_EQ(state, json::parse(R"({"state":"draft","published":false,"draft":true,"publishAt":null,
                                     "unpublishAt":null})"));

    // The preview answers the draft as the detail will once it is published.
    const json link = Envelope(svc.PostAsEditor("/article/preview/link", R"({"_id":")" + id + R"("})"))["result"];
    const std::string token = link["token"];
    const std::string previewed = body(svc.Http().Get("/article/preview?token=" + token));
    EXPECT_EQ(json::parse(previewed)["result"]["title"], "news draft");
    // Read (and cached) while still a draft, so a stale hit would show after the publish.
    EXPECT_EQ(Envelope(svc.Http().Get("/article/detail/" + id))["errorDesc"], "未找到该数据");

    EXPECT_EQ(Envelope(svc.PostAsEditor("/article/publish/" + id, ""))["result"], true);
    EXPECT_EQ(Envelope(svc.PostAsEditor("/article/publish/" + id, ""))["result"], false);
    EXPECT_EQ(body(svc.Http().Get("/article/detail/" + id)), previewed);
    EXPECT_EQ(Envelope(svc.GetAsEditor("/article/workflow/" + id))["result"]["state"], "published");
    EXPECT_EQ(Envelope(svc.GetAsEditor("/article/draft/list"))["result"]["total"], 0);
    EXPECT_EQ(Envelope(svc.Http().Get("/article/preview?token=" + token))["errorDesc"], "预览的草稿已不存在");

    // A working copy: the public article stays as it is until the copy is published.
    const std::string live = body(svc.Http().Get("/article/detail/" + id));
    EXPECT_EQ(resultId(Envelope(svc.PostAsEditor("/article/draft/save",
                                                 R"({"_id":")" + id + R"(","title":"news, corrected","sort":2})"))),
              id);
    EXPECT_EQ(body(svc.Http().Get("/article/detail/" + id)), live);
    EXPECT_EQ(Envelope(svc.GetAsEditor("/article/workflow/" + id))["result"]["state"], "pending");
    const json copy = Envelope(svc.GetAsEditor("/article/draft/detail/" + id))["result"];
    // The copy keeps the creation time of the record it copies.
    EXPECT_EQ(copy["createTime"], json::parse(live)["result"]["createTime"]);
    EXPECT_EQ(Envelope(svc.PostAsEditor("/article/publish/" + id, ""))["result"], true);
    const json corrected = Envelope(svc.Http().Get("/article/detail/" + id))["result"];
    EXPECT_EQ(corrected["title"], "news, corrected");
    EXPECT_EQ(corrected["summary"], "") << "the copy is the whole record";

    // Taken back: gone from the public answers, a draft again; once only.
    EXPECT_EQ(Envelope(svc.PostAsEditor("/article/unpublish/" + id, ""))["result"], true);
    EXPECT_EQ(Envelope(svc.PostAsEditor("/article/unpublish/" + id, ""))["result"], false);
    EXPECT_EQ(Envelope(svc.Http().Get("/article/detail/" + id))["errorDesc"], "未找到该数据");
    EXPECT_EQ(publicView(svc, other), before);
    EXPECT_EQ(Envelope(svc.GetAsEditor("/article/workflow/" + id))["result"]["state"], "draft");

    // Discarded: nothing is left of it.
    EXPECT_EQ(Envelope(svc.PostAsEditor("/article/draft/delete/" + id, ""))["result"], true);
    EXPECT_EQ(Envelope(svc.GetAsEditor("/article/workflow/" + id))["errorDesc"], "未找到该数据");
    EXPECT_EQ(Envelope(svc.GetAsEditor("/article/draft/detail/" + id))["errorDesc"], "未找到该草稿");
    EXPECT_EQ(Envelope(svc.GetAsEditor("/article/workflow/" + missing))["errorDesc"], "未找到该数据");
    EXPECT_EQ(publicView(svc, other), before);
}

// A working copy of a published record, then discarded: every public answer of that record
// is what it was before the copy existed. Banners go the same generic way.
TEST(Workflow, DiscardedCopyLeavesPublicBytes) {
    WREN_START_SERVICE(svc, "wf_copy", kCacheOn);
    const std::string id = resultId(Envelope(svc.PostAsEditor("/banner/create", R"({"name":"top","sort":1})")));
    const std::string detail = body(svc.Http().Get("/banner/detail/" + id));
    const std::string list = body(svc.Http().Get("/banner/list"));
    resultId(Envelope(svc.PostAsEditor("/banner/draft/save", R"({"_id":")" + id + R"(","name":"next week"})")));
    resultId(Envelope(svc.PostAsEditor("/banner/draft/save", R"({"name":"new one","sort":2})")));
    const json drafts = Envelope(svc.GetAsEditor("/banner/draft/list"))["result"];
    ASSERT_EQ(drafts["total"], 2);
    EXPECT_EQ(drafts["list"][0]["name"], "next week");
    EXPECT_EQ(drafts["list"][0]["workflow"]["state"], "pending");
    EXPECT_EQ(drafts["list"][1]["workflow"]["state"], "draft");
    EXPECT_EQ(body(svc.Http().Get("/banner/detail/" + id)), detail);
    EXPECT_EQ(body(svc.Http().Get("/banner/list")), list);
    EXPECT_EQ(Envelope(svc.PostAsEditor("/banner/draft/delete/" + id, ""))["result"], true);
    EXPECT_EQ(Envelope(svc.GetAsEditor("/banner/workflow/" + id))["result"]["state"], "published");
    EXPECT_EQ(body(svc.Http().Get("/banner/detail/" + id)), detail);
    EXPECT_EQ(body(svc.Http().Get("/banner/list")), list);
}

// The draft list pages and filters as the public list does, on the drafts' records, and
// holds only its own resource's drafts.
TEST(Workflow, DraftListPagingAndQuery) {
    WREN_START_SERVICE(svc, "wf_list");
    const std::string cid = "65b0000000000000000000c1";
    for (int i = 0; i < 3; ++i)
        resultId(Envelope(svc.PostAsEditor(
            "/article/draft/save", fmt::format(R"({{"title":"t{}","cid":"{}","sort":{}}})", i, i < 2 ? cid : "", i))));
    resultId(Envelope(svc.PostAsEditor("/banner/draft/save", R"({"name":"b"})")));
    const json page = Envelope(svc.GetAsEditor("/article/draft/list?page=2&size=2"))["result"];
    EXPECT_EQ(page["total"], 3);
    EXPECT_EQ(page["page"], 2);
    ASSERT_EQ(page["list"].size(), 1u);
    EXPECT_EQ(page["list"][0]["title"], "t2");
    const json byCid = Envelope(svc.GetAsEditor("/article/draft/list?" + QueryParam({{"cid", cid}})))["result"];
    EXPECT_EQ(byCid["total"], 2);
    const json byTitle = Envelope(svc.GetAsEditor("/article/draft/list?" + QueryParam({{"title", "t1"}})))["result"];
    ASSERT_EQ(byTitle["total"], 1);
    EXPECT_EQ(byTitle["list"][0]["title"], "t1");
    EXPECT_EQ(Envelope(svc.GetAsEditor("/banner/draft/list"))["result"]["total"], 1);
    // Editors only.
    EXPECT_EQ(Envelope(svc.Http().Get("/article/draft/list"))["errorNo"], 401);
}

// A published draft is the record its create would have stored: a category drafted without
// a parent is a top-level one, as /category/create makes it.
TEST(Workflow, PublishedCategoryGetsTheCreatesDefaults) {
    WREN_START_SERVICE(svc, "wf_category");
    const std::string created = resultId(Envelope(svc.PostAsEditor("/category/create", R"({"name":"made"})")));
    const std::string drafted = resultId(Envelope(svc.PostAsEditor("/category/draft/save", R"({"name":"drafted"})")));
    EXPECT_EQ(Envelope(svc.PostAsEditor("/category/publish/" + drafted, ""))["result"], true);
    for (const std::string& id : {created, drafted})
        EXPECT_EQ(Envelope(svc.Http().Get("/category/detail/" + id))["result"]["pid"], "top") << id;
}

// Schedules: set, kept when absent, cleared by null; a publishAt needs a draft, an
// unpublishAt a record; an unscheduled or not yet due draft is not public.
TEST(Workflow, Schedule) {
    WREN_START_SERVICE(svc, "wf_schedule");
    const std::string id = resultId(Envelope(svc.PostAsEditor("/article/draft/save", R"({"title":"later"})")));
    const std::string live = resultId(Envelope(svc.PostAsEditor("/article/create", R"({"title":"live"})")));
    const auto schedule = [&](const std::string& b) { return Envelope(svc.PostAsEditor("/article/schedule", b)); };

    json s = schedule(R"({"_id":")" + id + R"(","publishAt":"2030-01-02T11:00:00+08:00"})")["result"];
    EXPECT_EQ(s["state"], "scheduled");
    EXPECT_EQ(s["publishAt"], "2030-01-02T03:00:00Z");
    s = schedule(R"({"_id":")" + id + R"(","unpublishAt":"2030-02-01T00:00:00Z"})")["result"];
    EXPECT_EQ(s["publishAt"], "2030-01-02T03:00:00Z") << "an absent time stays";
    EXPECT_EQ(s["unpublishAt"], "2030-02-01T00:00:00Z");
    EXPECT_EQ(Envelope(svc.Http().Get("/article/detail/" + id))["errorDesc"], "未找到该数据");
    s = schedule(R"({"_id":")" + id + R"(","publishAt":null})")["result"];
    EXPECT_EQ(s["state"], "draft");
    EXPECT_TRUE(s["publishAt"].is_null());

    // A published record without a draft may be scheduled to go.
    s = schedule(R"({"_id":")" + live + R"(","unpublishAt":"2030-02-01T00:00:00Z"})")["result"];
    EXPECT_EQ(s["state"], "published");
    EXPECT_EQ(s["unpublishAt"], "2030-02-01T00:00:00Z");

    ASSERT_EQ(schedule(R"({"_id":")" + id + R"(","publishAt":"2030-01-02T03:00:00Z"})")["errorNo"], 200);
    struct Refusal {
        const char* name;
        std::string body;
        std::string desc;
    };
    const std::vector<Refusal> refusals = {
        {"publishAt without a draft", R"({"_id":")" + live + R"(","publishAt":"2030-01-01T00:00:00Z"})",
         "没有草稿，不能定时发布"},
        {"a record that does not exist", R"({"_id":"65b0000000000000000000ab","unpublishAt":"2030-01-01T00:00:00Z"})",
         "未找到该数据"},
        {"a time that is not RFC 3339", R"({"_id":")" + id + R"(","publishAt":"tomorrow"})",
         "时间格式错误：应为 RFC 3339，如 2027-01-04T09:30:00+08:00"},
        {"no id", R"({"publishAt":null})", "id错误"},
        {"taken back before it goes out",
         R"({"_id":")" + id + R"(","publishAt":"2030-03-01T00:00:00Z","unpublishAt":"2030-02-01T00:00:00Z"})",
         "下线时间须晚于发布时间"},
        {"taken back before the publishAt already set",
         R"({"_id":")" + id + R"(","unpublishAt":"2029-01-01T00:00:00Z"})", "下线时间须晚于发布时间"},
    };
    for (const auto& r : refusals) EXPECT_EQ(schedule(r.body)["errorDesc"], r.desc) << r.name;
}

// A preview link holds for its own draft, until it expires, and only as it was signed.
TEST(Workflow, PreviewRefusals) {
    WREN_START_SERVICE(svc, "wf_preview", WrenExtras{.yaml = "workflow: {previewMaxSeconds: 120}\n"});
    const std::string id = resultId(Envelope(svc.PostAsEditor("/article/draft/save", R"({"title":"p"})")));
    const std::string gone = resultId(Envelope(svc.PostAsEditor("/article/draft/save", R"({"title":"g"})")));
    const std::string goneToken = Envelope(
        svc.PostAsEditor("/article/preview/link", R"({"_id":")" + gone + R"("})"))["result"]["token"];
    EXPECT_EQ(Envelope(svc.PostAsEditor("/article/draft/delete/" + gone, ""))["result"], true);

    // The longest lifetime is the setting's, whatever is asked.
    const json link = Envelope(
        svc.PostAsEditor("/article/preview/link", R"({"_id":")" + id + R"(","ttl":999999})"))["result"];
    auto expires = wren::model::ParseRfc3339(link["expiresAt"].get<std::string>());
    ASSERT_TRUE(expires);
    EXPECT_LE(expires->Unix, nowUnix() + 120);
    const std::string good = link["token"];
    std::string altered = good;
    altered[2] = altered[2] == 'A' ? 'B' : 'A';

    struct Case {
        const char* name;
        std::string path;
        std::string wantDesc;  // empty: the draft is answered
    };
    const std::vector<Case> cases = {
        {"a good link", "/article/preview?token=" + good, ""},
        {"expired", "/article/preview?token=" + wren::api::SignPreview(kPreviewKey, {"article", id, nowUnix() - 1}),
         "预览链接已过期"},
        {"signed with another key",
         "/article/preview?token=" + wren::api::SignPreview("x", {"article", id, nowUnix() + 60}), "预览链接无效"},
        {"altered", "/article/preview?token=" + altered, "预览链接无效"},
        {"no token", "/article/preview", "预览链接无效"},
        {"another resource's route", "/banner/preview?token=" + good, "预览链接无效"},
        {"its draft discarded", "/article/preview?token=" + goneToken, "预览的草稿已不存在"},
    };
    for (const auto& c : cases) {
        const json answer = Envelope(svc.Http().Get(c.path));
        if (c.wantDesc.empty()) {
            EXPECT_EQ(answer["errorNo"], 200) << c.name;
            EXPECT_EQ(answer["result"]["title"], "p") << c.name;
        } else {
            EXPECT_EQ(answer["errorDesc"], c.wantDesc) << c.name;
        }
    }
    EXPECT_EQ(Envelope(svc.PostAsEditor("/article/preview/link", R"({"_id":")" + id + R"(","ttl":0})"))["errorDesc"],
              "ttl 须为正整数秒");
    EXPECT_EQ(Envelope(svc.PostAsEditor("/article/preview/link", R"({"_id":")" + gone + R"("})"))["errorDesc"],
              "未找到该草稿");
}

// Two copies publishing the same drafts at once: each draft is applied by exactly one call.
TEST(Workflow, RacedPublishThroughTwoCopies) {
    WREN_START_SERVICE(a, "wf_race", kCacheOn);
    auto bOwned = WrenService::StartBeside(a, kCacheOn);
    ASSERT_TRUE(bOwned);
    WrenService& b = *bOwned;
    constexpr int kDrafts = 5;
    constexpr int kCallsPerCopy = 3;
    std::vector<std::string> ids;
    for (int i = 0; i < kDrafts; ++i)
        ids.push_back(
            resultId(Envelope(a.PostAsEditor("/article/draft/save", fmt::format(R"({{"title":"r{}"}})", i)))));
    for (const std::string& id : ids) {
        // Read through both copies first, so a stale cached miss would show afterwards.
        EXPECT_EQ(Envelope(a.Http().Get("/article/detail/" + id))["errorDesc"], "未找到该数据");
        EXPECT_EQ(Envelope(b.Http().Get("/article/detail/" + id))["errorDesc"], "未找到该数据");
        std::latch start(2 * kCallsPerCopy);
        std::atomic<int> applied{0}, refused{0};
        std::vector<std::thread> calls;
        for (WrenService* svc : {&a, &b}) {
            for (int i = 0; i < kCallsPerCopy; ++i) {
                calls.emplace_back([&, svc] {
                    HttpClient client("127.0.0.1", svc->Port());
                    start.arrive_and_wait();
                    auto r = client.Post("/article/publish/" + id, "", {{"Authorization", "Bearer " + EditorToken()}});
                    const json answer = r ? json::parse(r->body, nullptr, false) : json();
                    if (answer["result"] == true) ++applied;
                    else if (answer["errorNo"] != 200) ++refused;
                });
            }
        }
        for (auto& t : calls) t.join();
        EXPECT_EQ(applied.load(), 1) << id;
        EXPECT_EQ(refused.load(), 0) << id;
        EXPECT_EQ(Envelope(a.Http().Get("/article/detail/" + id))["result"]["_id"], id);
        EXPECT_EQ(Envelope(b.Http().Get("/article/detail/" + id))["result"]["_id"], id);
    }
}

// A flip run outside any route (as the scheduler runs it, from another process here) moves
// the answer cache's version itself: the next read through a copy that cached the list
// before shows the published article.
TEST(Workflow, FlipOutsideARouteIsSeenThroughTheCache) {
    WREN_START_SERVICE(svc, "wf_direct", kCacheOn);
    const std::string id = resultId(Envelope(svc.PostAsEditor("/article/draft/save", R"({"title":"scheduled"})")));
    const std::string before = body(svc.Http().Get("/article/list"));
    ASSERT_EQ(body(svc.Http().Get("/article/list")), before);
    ASSERT_EQ(json::parse(before)["result"]["total"], 0);

    // The scheduler's side: the same database and Redis, a service of its own.
    wren::mongo::Init();
    bson_error_t err;
    wren::mongo::UriPtr uri(mongoc_uri_new_with_error(svc.MongoUrl().c_str(), &err));
    ASSERT_TRUE(uri) << err.message;
    mongoc_client_pool_t* pool = mongoc_client_pool_new(uri.get());
    ASSERT_NE(pool, nullptr);
    mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
    auto mongo = std::make_shared<wren::db::MongoDB>();
    mongo->Client = wren::mongo::PoolPtr(pool, wren::mongo::PoolDeleter{});
    mongo->Database = svc.Database();
    wren::api::Service runner;
    runner.Mongo = mongo;
    runner.Conf = std::make_shared<const wren::conf::AppConf>();
    runner.Cache = std::make_shared<wren::api::ReadCache>(
        1 << 20, std::chrono::seconds(60),
        std::make_shared<wren::comm::RedisClient>(wren::comm::RedisOptions{.Addr = StackRedis()}));
    wren::api::ApiSession session{&runner, std::nullopt};

    auto published = wren::api::workflow::Publish(session, "article", id);
    ASSERT_TRUE(published) << published.error().Text();
    EXPECT_TRUE(*published);
    const json after = Envelope(svc.Http().Get("/article/list"));
    ASSERT_EQ(after["result"]["total"], 1) << after.dump();
    EXPECT_EQ(after["result"]["list"][0]["_id"], id);

    auto taken = wren::api::workflow::Unpublish(session, "article", id);
    ASSERT_TRUE(taken) << taken.error().Text();
    EXPECT_TRUE(*taken);
    EXPECT_EQ(body(svc.Http().Get("/article/list")), before);
}
