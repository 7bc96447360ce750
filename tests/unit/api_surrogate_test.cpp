// The names a content read carries for a shared cache, from its route and answer.
#include <gtest/gtest.h>

#include "api/surrogate.hpp"

using wren::api::SurrogateKeys;

TEST(SurrogateKeys, NamesWhatTheAnswerDependsOn) {
    const struct {
        const char *claim, *pattern, *id, *type, *body, *want;
    } rows[] = {
        {"a list", "/banner/list", "", "", "{}", "banner-list"},
        {"a search is a list", "/article/search", "", "", "{}", "article-list"},
        {"a detail names its record", "/category/detail/:id", "c1", "", R"({"errorNo":200,"result":{}})",
         "category category:c1"},
        {"an article also names its category", "/article/detail/:id", "a1", "",
         R"({"errorNo":200,"result":{"_id":"a1","cid":"c1"}})", "article article:a1 category:c1"},
        {"an article without a category names none", "/article/detail/:id", "a1", "",
         R"({"errorNo":500,"result":null})", "article article:a1"},
        {"the first article of a category is a list of it", "/article/detail/:id", "c1", "category", "{}",
         "article-list category:c1"},
        {"a route that reads no content", "/printr", "", "", "", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(SurrogateKeys(r.pattern, r.id, r.type, r.body), r.want) << r.claim;
}
