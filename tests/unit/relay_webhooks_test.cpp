// The webhooks' pure rules: the signature, the subject patterns, the back-off and the
// endpoints file.
#include <gtest/gtest.h>

#include <fstream>

#include "../support/temp_dir.hpp"
#include "relay/webhooks.hpp"

using namespace wren::relay;
using namespace std::chrono_literals;

// The Standard Webhooks convention's own example: a "whsec_" secret is its base64 key.
TEST(WebhookSignature, MatchesTheConventionsExample) {
    EXPECT_EQ(WebhookSignature("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330,
                               R"({"test": 2432232314})"),
              "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
}

TEST(WebhookSubjects, NatsPatterns) {
    const struct {
        const char *pattern, *subject;
        bool match;
    } rows[] = {
        {"wren.content.article.update", "wren.content.article.update", true},
        {"wren.content.article.*", "wren.content.article.delete", true},
        {"wren.content.*.create", "wren.content.banner.create", true},
        {"wren.content.>", "wren.content.banner.create", true},
        {"wren.content.>", "wren.content", false},  // ">" takes one token at least
        {"wren.content.article.*", "wren.content.article", false},
        {"wren.content.article.*", "wren.content.banner.update", false},
        {"wren.content.article", "wren.content.article.update", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(SubjectMatches(r.pattern, r.subject), r.match) << r.pattern << " " << r.subject;
}

// Doubling from the first wait, held at the cap.
TEST(WebhookBackoff, DoublesUpToTheCap) {
    EXPECT_EQ(WebhookBackoff(1, 100ms, 1s), 100ms);
    EXPECT_EQ(WebhookBackoff(2, 100ms, 1s), 200ms);
    EXPECT_EQ(WebhookBackoff(4, 100ms, 1s), 800ms);
    EXPECT_EQ(WebhookBackoff(5, 100ms, 1s), 1s);
    EXPECT_EQ(WebhookBackoff(500, 100ms, 1s), 1s);
}

// A usable file gives its endpoints; each malformed entry is refused with its reason.
TEST(WebhookEndpoints, FileIsChecked) {
    wren::test::TempDir dir;
    const auto good = dir.Write("good.json", R"({"endpoints":[{"name":"site","url":"https://example.org/hook",
        "subjects":["wren.content.>"],"secret":"whsec_abc"}]})");
    auto loaded = LoadEndpoints(good.string());
    ASSERT_TRUE(loaded) << loaded.error().Text();
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].Subjects, std::vector<std::string>{"wren.content.>"});
    const struct {
        const char *claim, *text, *says;
    } rows[] = {
        {"not the shape", R"([])", "is not {\"endpoints\""},
        {"a name that cannot name a consumer",
         R"({"endpoints":[{"name":"a b","url":"http://x/","subjects":["s"],"secret":"k"}]})", "name must be"},
        {"no scheme", R"({"endpoints":[{"name":"a","url":"x/","subjects":["s"],"secret":"k"}]})",
         "not an http or https address"},
        {"no secret", R"({"endpoints":[{"name":"a","url":"http://x/","subjects":["s"]}]})", "has no secret"},
        {"no subjects", R"({"endpoints":[{"name":"a","url":"http://x/","secret":"k"}]})", "names no subjects"},
    };
    for (const auto& r : rows) {
        const auto bad = LoadEndpoints(dir.Write("bad.json", r.text).string());
        ASSERT_FALSE(bad) << r.claim;
        EXPECT_NE(bad.error().Text().find(r.says), std::string::npos) << r.claim << ": " << bad.error().Text();
    }
    EXPECT_FALSE(LoadEndpoints((dir.Path() / "missing.json").string()));
}
