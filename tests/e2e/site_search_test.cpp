// The reader's search through the real service and database: writes found and deletes
// gone on this copy and on another, the index's folder lost while serving, a copy starting
// on an empty index, and the refusals of the route.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/answers.hpp"
#include "support/mongo_fixture.hpp"
#include "support/wren_service.hpp"

using namespace wren::e2e;
using nlohmann::json;

namespace {

// A rescan every second, so another copy's writes show within a test's patience.
const WrenExtras kQuickRescan{.yaml = "search: {rescanSecond: 1}\n"};

std::string urlEncode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c)) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Polls `search` until `done` holds of its answer, for at most `patience`; the last answer.
json searchUntil(WrenService& svc, const std::string& q, const std::function<bool(const json&)>& done,
                 std::chrono::seconds patience = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    json last;
    do {
        // 503 while the first build runs is an answer too; the predicate reads errorNo.
        const auto r = svc.Http().Get("/search?q=" + urlEncode(q));
        last = r ? json::parse(r->body, nullptr, false) : json();
        if (done(last)) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a poll's pace, not a wait for an event
    } while (std::chrono::steady_clock::now() < deadline);
    return last;
}

std::set<std::string> ids(const json& answer) {
    std::set<std::string> out;
    if (answer.value("errorNo", 0) != 200) return out;
    for (const auto& item : answer["result"]["list"]) out.insert(item["_id"].get<std::string>());
    return out;
}

auto finds(const std::string& id) {
    return [id](const json& a) { return ids(a).count(id) == 1; };
}
auto missing(const std::string& id) {
    return [id](const json& a) { return a.value("errorNo", 0) == 200 && ids(a).count(id) == 0; };
}

std::string create(WrenService& svc, const json& article) {
    const json j = Envelope(svc.PostAsEditor("/article/create", article.dump()));
    EXPECT_EQ(j["errorNo"], 200) << j.dump();
    return j.value("result", "");
}

}  // namespace

// A write through this copy is found, an update changes what matches, a delete removes
// it; each hit is the list's item with its score, snippet and highlights.
TEST(SiteSearch, WritesThroughThisCopy) {
    WREN_START_SERVICE(svc, "search_own");
    const std::string id = create(svc, {{"title", "Lantern festival parade"},
                                        {"summary", "元宵节灯会"},
                                        {"content", "<p>The <b>dragon</b> dance opens the night.</p>"},
                                        {"cid", "65a000000000000000000001"}});
    const json found = searchUntil(svc, "dragon", finds(id));
    ASSERT_EQ(ids(found), std::set<std::string>{id}) << found.dump();
    const json& hit = found["result"]["list"][0];
    const json listed = Envelope(svc.Http().Get("/article/list"))["result"]["list"][0];
    for (const auto& [key, value] : listed.items()) EXPECT_EQ(hit[key], value) << key;
    EXPECT_GT(hit["score"].get<double>(), 0);
    const std::string snippet = hit["snippet"];
    EXPECT_EQ(snippet.find('<'), std::string::npos) << snippet;
    ASSERT_FALSE(hit["highlights"].empty());
    EXPECT_EQ(found["result"]["total"], 1);
    EXPECT_EQ(found["result"]["page"], 1);
    EXPECT_EQ(found["result"]["size"], 10);
    EXPECT_EQ(ids(searchUntil(svc, "灯会", finds(id))), std::set<std::string>{id});

    ASSERT_EQ(
        Envelope(svc.PostAsEditor("/article/update", json{{"_id", id}, {"title", "Harbour lights"}}.dump()))["errorNo"],
        200);
    EXPECT_TRUE(finds(id)(searchUntil(svc, "harbour", finds(id))));
    EXPECT_TRUE(missing(id)(searchUntil(svc, "lantern", missing(id))));

    ASSERT_EQ(Envelope(svc.PostAsEditor("/article/delete/" + id, ""))["errorNo"], 200);
    EXPECT_TRUE(missing(id)(searchUntil(svc, "harbour", missing(id))));
}

// A draft is never found; once published it is, and once taken back it is not. The public
// article saved after the draft shows the index has seen everything written before it.
TEST(SiteSearch, DraftsAreFoundOnlyOncePublished) {
    WREN_START_SERVICE(svc, "search_drafts");
    const json draft = Envelope(svc.PostAsEditor("/article/draft/save", R"({"title":"Zeppelin over the bay"})"));
    const std::string id = draft.value("result", "");
    ASSERT_EQ(id.size(), 24u) << draft.dump();
    const std::string sentinel = create(svc, {{"title", "Zeppelin museum opens"}});
    const json before = searchUntil(svc, "zeppelin", finds(sentinel));
    EXPECT_EQ(ids(before), std::set<std::string>{sentinel}) << before.dump();

    ASSERT_EQ(Envelope(svc.PostAsEditor("/article/publish/" + id, ""))["result"], true);
    EXPECT_TRUE(finds(id)(searchUntil(svc, "zeppelin", finds(id))));
    ASSERT_EQ(Envelope(svc.PostAsEditor("/article/unpublish/" + id, ""))["result"], true);
    EXPECT_TRUE(missing(id)(searchUntil(svc, "zeppelin", missing(id))));
}

// Another copy's writes and deletes reach this copy's index through its rescan.
TEST(SiteSearch, AnotherCopysWrites) {
    WREN_START_SERVICE(a, "search_two", kQuickRescan);
    auto bOwned = WrenService::StartBeside(a, kQuickRescan);
    ASSERT_TRUE(bOwned);
    WrenService& b = *bOwned;
    const std::string id = create(a, {{"title", "仓储系统升级"}, {"content", "<p>new scanners</p>"}});
    EXPECT_TRUE(finds(id)(searchUntil(b, "仓储", finds(id))));
    ASSERT_EQ(Envelope(a.PostAsEditor("/article/delete/" + id, ""))["errorNo"], 200);
    EXPECT_TRUE(missing(id)(searchUntil(b, "仓储", missing(id))));
}

// A copy that starts with records in the database and no index builds one (answering 503
// with Retry-After until then), while another copy keeps writing.
TEST(SiteSearch, StartsOnAnEmptyIndexWhileAnotherWrites) {
    WREN_START_SERVICE(a, "search_start", kQuickRescan);
    MongoFixture db(a.MongoUrl(), a.Database());
    std::vector<std::string> docs;
    for (int i = 0; i < 200; ++i)
        docs.push_back(fmt::format(R"({{"title":"stored article {}","content":"<p>inventory {}</p>"}})", i, i));
    db.Insert("article", docs);
    auto bOwned = WrenService::StartBeside(a, kQuickRescan);
    ASSERT_TRUE(bOwned);
    WrenService& b = *bOwned;
    const auto early = b.Http().Get("/search?q=inventory");
    ASSERT_TRUE(early);
    if (early->status == 503) EXPECT_EQ(early->Header("retry-after"), "5");
    else EXPECT_EQ(early->status, 200);
    const std::string late = create(a, {{"title", "written meanwhile"}, {"content", "inventory"}});
    const json all = searchUntil(
        b, "inventory", [&](const json& j) { return j.value("errorNo", 0) == 200 && j["result"]["total"] == 201; });
    EXPECT_EQ(all["result"]["total"], 201) << all.dump().substr(0, 300);
    EXPECT_TRUE(finds(late)(searchUntil(b, "meanwhile", finds(late))));
    // Every other route answered as ever meanwhile.
    EXPECT_EQ(Envelope(b.Http().Get("/article/list"))["result"]["total"], 201);
}

// The index's folder removed while serving is built again; nothing else breaks.
TEST(SiteSearch, IndexFolderLostWhileServing) {
    WREN_START_SERVICE(svc, "search_lost");
    const std::string id = create(svc, {{"title", "Quarterly figures"}, {"content", "<p>turnover rose</p>"}});
    ASSERT_TRUE(finds(id)(searchUntil(svc, "turnover", finds(id))));
    const auto folder = svc.Dir() / "search-index";
    std::filesystem::remove_all(folder);
    EXPECT_EQ(Envelope(svc.Http().Get("/article/list"))["result"]["total"], 1);
    const json rebuilt = searchUntil(
        svc, "turnover", [&](const json& j) { return std::filesystem::exists(folder / "iamglass") && finds(id)(j); });
    EXPECT_TRUE(finds(id)(rebuilt)) << rebuilt.dump();
    EXPECT_TRUE(std::filesystem::exists(folder / "iamglass"));
}

// What the route refuses, and how it reads page and size.
TEST(SiteSearch, Parameters) {
    WREN_START_SERVICE(svc, "search_params");
    for (int i = 0; i < 3; ++i) create(svc, {{"title", fmt::format("paged notes {}", i)}, {"content", "paging"}});
    ASSERT_EQ(searchUntil(svc, "paging", [](const json& j) { return j["result"]["total"] == 3; })["result"]["total"],
              3);
    struct Case {
        const char* claim;
        std::string query;
        int errorNo;
        std::string desc;
    };
    const Case cases[] = {
        {"another resource is refused", "q=paging&resource=banner", 500, "resource must be article"},
        {"a cid that is no identifier", "q=paging&cid=xyz", 500, "cid is not an identifier"},
        {"a query over 256 characters", "q=" + std::string(257, 'a'), 500, "q is longer than 256 characters"},
        {"no query: nothing found", "", 200, ""},
    };
    for (const Case& c : cases) {
        const json j = Envelope(svc.Http().Get("/search?" + c.query));
        EXPECT_EQ(j["errorNo"], c.errorNo) << c.claim << j.dump();
        EXPECT_EQ(j["errorDesc"], c.desc) << c.claim;
    }
    const json second = Envelope(svc.Http().Get("/search?q=paging&page=2&size=2"));
    EXPECT_EQ(second["result"]["list"].size(), 1u);
    EXPECT_EQ(second["result"]["total"], 3);
    const json clamped = Envelope(svc.Http().Get("/search?q=paging&page=0&size=1000"));
    EXPECT_EQ(clamped["result"]["page"], 1);
    EXPECT_EQ(clamped["result"]["size"], 100);
}
