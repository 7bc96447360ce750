// Conditional GETs and the answer cache through the real service, database and Redis.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/conditional.hpp"
#include "support/answers.hpp"
#include "support/mongo_fixture.hpp"
#include "support/wren_service.hpp"

using namespace wren::e2e;
using nlohmann::json;

namespace {

std::optional<HttpResponse> getIfNoneMatch(WrenService& svc, const std::string& target, const std::string& tag) {
    return svc.Http().Send({"GET", target, {{"If-None-Match", tag}}, {}});
}

std::string categoryBody(const std::string& name, int sort) {
    return fmt::format(R"({{"name":"{}","subName":"s","type":"t","sort":{}}})", name, sort);
}

}  // namespace

// Every JSON read answer carries a strong tag and "no-cache"; the current tag gives 304 with
// no body; a write changes the tag; failure envelopes are tagged too, writes are not.
TEST(ConditionalGet, TagsAnswersAndAnswers304) {
    WREN_START_SERVICE(svc, "cond_get");
    const json made = Envelope(svc.PostAsEditor("/category/create", categoryBody("one", 1)));
    ASSERT_EQ(made["errorNo"], 200) << made.dump();
    EXPECT_FALSE(svc.PostAsEditor("/category/create", categoryBody("two", 2))->HasHeader("etag"));

    auto first = svc.Http().Get("/category/list");
    ASSERT_TRUE(first);
    const std::string tag = first->Header("etag");
    EXPECT_EQ(tag, wren::api::EntityTag(first->body));
    EXPECT_EQ(first->Header("cache-control"), "no-cache");

    auto same = getIfNoneMatch(svc, "/category/list", tag);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 304);
    EXPECT_TRUE(same->body.empty());
    EXPECT_EQ(same->Header("etag"), tag);
    EXPECT_EQ(same->Header("cache-control"), "no-cache");
    EXPECT_FALSE(same->HasHeader("content-type"));
    // A list of tags, the weak form, and "*" match too; another tag does not.
    EXPECT_EQ(getIfNoneMatch(svc, "/category/list", "\"x\", W/" + tag)->status, 304);
    EXPECT_EQ(getIfNoneMatch(svc, "/category/list", "*")->status, 304);
    auto other = getIfNoneMatch(svc, "/category/list", "\"0000\"");
    EXPECT_EQ(other->status, 200);
    EXPECT_EQ(other->body, first->body);

    // The answer's bytes change with the content, and so does its tag.
    const std::string id = made["result"];
    ASSERT_EQ(Envelope(svc.PostAsEditor("/category/update",
                                        fmt::format(R"({{"_id":"{}","name":"renamed"}})", id)))["errorNo"],
              200);
    auto changed = getIfNoneMatch(svc, "/category/list", tag);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_NE(changed->Header("etag"), tag);
    EXPECT_NE(changed->body.find("renamed"), std::string::npos);

    // A failure envelope is a JSON read answer as well.
    auto missing = svc.Http().Get("/category/detail/65a000000000000000000009");
    EXPECT_EQ(missing->status, 200);
    EXPECT_EQ(missing->Header("etag"), wren::api::EntityTag(missing->body));
}
